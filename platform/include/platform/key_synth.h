#pragma once
// Synthesised keyboard input: key events for a few named keys or a raw key code, typing a whole
// text independent of the layout, and the layout lookup that finds which key types a letter.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

enum class KeyDirection { Press, Release, Click };

// A named key or a raw key code of the keyboard. `Command` is the paste and copy modifier of the
// desktop (Control on X11); `Meta` is the key of the cmd_enter submit key (Super on X11).
struct SynthKey {
  enum class Name { Command, Control, Shift, Return, Insert, Meta, Raw };
  Name name = Name::Raw;
  uint16_t code = 0;

  static SynthKey named(Name n) { return {n, 0}; }
  static SynthKey raw(uint16_t code) { return {Name::Raw, code}; }
  bool operator==(const SynthKey&) const = default;
};

class KeySynth {
 public:
  virtual ~KeySynth() = default;
  virtual fw::Result<void> key(SynthKey key, KeyDirection direction) = 0;
  // Types `utf8` as Unicode input, characters missing from the layout included.
  virtual fw::Result<void> text(const std::string& utf8) = 0;
  // The lowest key code that types the ASCII letter `ch` while Command is held, in the layout
  // active now.
  virtual fw::Result<uint16_t> keycode_for_character(char ch) = 0;
  // Whether Shift, Control, Alt (Option) or Super (Command) is down now.
  virtual fw::Result<bool> modifiers_down() = 0;
  // The raw codes of the keyboard's ANSI V and C keys, used when the layout lookup fails.
  virtual uint16_t ansi_v_keycode() const = 0;
  virtual uint16_t ansi_c_keycode() const = 0;
};

// XTest on the X display `display` (nullptr: $DISPLAY). Input waits up to `release_wait` for keys
// the user still holds to be let go.
fw::Result<std::unique_ptr<KeySynth>> make_x11_key_synth(const char* display = nullptr,
                                                         std::chrono::milliseconds release_wait = std::chrono::seconds(1));

// The text of the error when the session has no way to send keys to other applications.
inline constexpr const char* kCannotPasteHere = "cannot paste on this desktop";

// A virtual keyboard of the Wayland compositor on `display` (nullptr: $WAYLAND_DISPLAY) with a keymap
// of our own, so that the user's layout plays no part.
fw::Result<std::unique_ptr<KeySynth>> make_wayland_key_synth(const char* display = nullptr);

// The keyboard of the desktop portal's remote desktop (org.freedesktop.portal.RemoteDesktop) on the
// session bus: a session with the keyboard device, started once (the desktop may ask the user).
// Named keys go as evdev key codes, text as keysyms that the compositor places in its own layout.
fw::Result<std::unique_ptr<KeySynth>> make_portal_key_synth();

// The engine of the desktop session this process runs in. On Wayland (WAYLAND_DISPLAY set) the
// virtual keyboard, else the remote desktop portal's keyboard, else an error starting with
// kCannotPasteHere that gives both reasons; XTest otherwise.
fw::Result<std::unique_ptr<KeySynth>> make_session_key_synth();

// An in-process engine for tests: records every event and can be told to fail.
class FakeKeySynth : public KeySynth {
 public:
  struct Event {
    SynthKey key;
    KeyDirection direction;
    bool operator==(const Event&) const = default;
  };

  fw::Result<void> key(SynthKey key, KeyDirection direction) override;
  fw::Result<void> text(const std::string& utf8) override;
  fw::Result<uint16_t> keycode_for_character(char ch) override;
  fw::Result<bool> modifiers_down() override;
  uint16_t ansi_v_keycode() const override { return 9; }
  uint16_t ansi_c_keycode() const override { return 8; }

  std::vector<Event> events;      // every key event that succeeded
  std::vector<std::string> typed; // every text that was typed
  // The event that fails (with `fail_text`), and every one after it while `fail_sticky`.
  std::optional<Event> fail_on;
  bool fail_text = false;
  std::string fail_message = "synthetic failure";
  // The layout: letter -> key code; a missing letter fails the lookup.
  std::vector<std::pair<char, uint16_t>> layout = {{'v', 9}, {'c', 8}};
  // Answers of modifiers_down in turn; the last one repeats (empty: none down).
  std::vector<bool> modifier_states;
  size_t modifier_polls = 0;
  // Called on every successful key event (a test's target application reacting to it).
  std::function<void(const Event&)> on_event;
};

}  // namespace platform
