#pragma once
// The lowest layer of the key monitor: a tap of the session's key and button events that keeps the
// held modifiers with their sides and reports every change as a KeyboardEvent on a channel. Chords
// in its blocked set are grabbed, so the focused window does not see them.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "kelvo_keys/hotkey.h"
#include "platform/key_events.h"

namespace kelvo {

enum class KeyboardEventKind { KeyChange, ModifierChange };

struct KeyboardEvent {
  KeyboardEventKind kind = KeyboardEventKind::KeyChange;
  std::optional<Modifiers> changed_modifier;  // ModifierChange only: the one flag that changed
  Modifiers modifiers;                        // the state after the event
  bool is_key_down = false;
  std::optional<Key> key;  // absent for ModifierChange
  bool operator==(const KeyboardEvent&) const = default;
};

// The hotkeys whose events must be swallowed; shared between its owner and one listener, which
// is told of every change.
class BlockedHotkeys {
 public:
  void insert(const Hotkey& h);
  void erase(const Hotkey& h);
  std::unordered_set<Hotkey> snapshot() const;
  // Called after each change, serialised, outside the set's lock.
  void set_observer(std::function<void()> observer);

 private:
  void changed();
  mutable std::mutex mu_;
  std::unordered_set<Hotkey> set_;
  std::mutex observer_mu_;
  std::function<void()> observer_;
};

// The chords to grab for a blocked hotkey: none for mouse buttons, modifier-only hotkeys and Fn,
// which the session cannot grab without taking the modifier itself.
std::vector<platform::keys::Grab> grabs_for(const Hotkey& h);

// A chord as this desktop names it: "Ctrl+Alt+Space" (Ctrl, Alt, Shift, Super, then the key).
std::string desktop_chord_name(const Hotkey& h);

// Keys from the keysym of a key's first level, and back (the first keysym of a key).
std::optional<Key> key_from_keysym(uint32_t keysym);
std::optional<uint32_t> keysym_for_key(Key key);
// The side flag of a modifier key's keysym.
std::optional<uint32_t> modifier_flag_from_keysym(uint32_t keysym);

class KeyboardListener {
 public:
  ~KeyboardListener();
  KeyboardListener(const KeyboardListener&) = delete;
  KeyboardListener& operator=(const KeyboardListener&) = delete;

  // Without waiting: nothing when no event waits or the tap has ended.
  std::optional<KeyboardEvent> try_recv();
  // How many events the tap has put on the channel so far.
  uint64_t delivered() const;
  // Whether the last bringing in line of the grabs found one of the blocked hotkey's chords
  // grabbed by another client of the desktop.
  bool held_elsewhere(const Hotkey& h) const;
  struct Timeout {};
  struct Closed {};
  // Waits up to `limit`; Closed once the tap has ended and every event is taken.
  std::variant<KeyboardEvent, Timeout, Closed> recv_for(std::chrono::milliseconds limit);
  // Ends the waiting of readers: once the events queued so far are taken, reads say Closed.
  void close();

  struct Impl;
  explicit KeyboardListener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts a listener on the process's key-event source (or `source`); `blocked` may be null.
HotkeyResult<std::unique_ptr<KeyboardListener>> spawn_event_tap_thread(
    std::shared_ptr<BlockedHotkeys> blocked, std::shared_ptr<platform::keys::KeyEventSource> source = nullptr);

}  // namespace kelvo
