#pragma once
// Global keyboard and mouse-button events of the desktop session, and passive grabs of chords that
// must not reach the focused window. A tap runs on a thread of its own and reports every physical
// key and button change, whoever has the focus, in the order the server saw them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::keys {

// Core modifier mask bits, as the X server reports them.
constexpr uint32_t kShiftMask = 1u << 0;
constexpr uint32_t kLockMask = 1u << 1;
constexpr uint32_t kControlMask = 1u << 2;
constexpr uint32_t kMod1Mask = 1u << 3;  // Alt
constexpr uint32_t kMod2Mask = 1u << 4;  // Num Lock
constexpr uint32_t kMod4Mask = 1u << 6;  // Super
constexpr uint32_t kMod5Mask = 1u << 7;  // AltGr

enum class RawKind : uint8_t { KeyDown, KeyUp, ButtonDown, ButtonUp };

struct RawEvent {
  RawKind kind = RawKind::KeyDown;
  // Keys: the keysym of the key's first level (its unshifted meaning); 0 when it has none.
  uint32_t keysym = 0;
  // Buttons: 1 left, 2 middle, 3 right, 8 back, 9 forward (4 to 7 are the wheel).
  uint32_t button = 0;
  // The effective core modifier mask before this event changes it.
  uint32_t mods = 0;
  // The Caps Lock state after this event.
  bool caps_locked = false;
};

// A chord to grab: a key by keysym with an exact modifier mask; the variants with Caps Lock, Num
// Lock and Scroll Lock on are grabbed with it.
struct Grab {
  uint32_t keysym = 0;
  uint32_t mods = 0;
  bool operator==(const Grab&) const = default;
};

// The refusal of a chord that another client has grabbed already.
inline constexpr const char* kChordHeldElsewhere = "the chord is already in use by another client";

class KeyTap {
 public:
  // Stops the tap's thread and releases its grabs; returns once the thread has ended.
  virtual ~KeyTap() = default;
  // Grabs the chord for this tap until ungrab; an error when another client holds it ("the
  // chord is already in use by another client") or the key has no key code here. Returns once the server has answered.
  virtual fw::Result<void> grab(const Grab& chord) = 0;
  // Releases the chord; an error when the server did not let it go (the chord stays grabbed).
  virtual fw::Result<void> ungrab(const Grab& chord) = 0;
};

using EventCallback = std::function<void(const RawEvent&)>;
// Called once on the tap's thread when the tap ends by itself (the connection was lost).
using EndCallback = std::function<void()>;

class KeyEventSource {
 public:
  virtual ~KeyEventSource() = default;
  // Starts a tap; the callbacks run on its thread. Returns once it listens, or the reason it cannot.
  virtual fw::Result<std::unique_ptr<KeyTap>> open(EventCallback on_event, EndCallback on_end) = 0;
  // True while another client holds an active grab of the keyboard (a screen locker, a password
  // prompt): no tap sees keys then.
  virtual bool keyboard_grabbed_elsewhere() = 0;
  // The process id of the client that most likely holds that grab (the owner of the window with
  // the input focus), when it can be told.
  virtual std::optional<int32_t> keyboard_grab_holder_pid() { return std::nullopt; }
  // True when a tap keeps hearing every key while another client holds the keyboard (X11's raw
  // events reach every listener), so its chords still fire; false where that grab withholds them.
  // Passive grabs never fire then: the keys go to the grabbing client.
  virtual bool taps_hear_keys_while_grabbed_elsewhere() { return false; }
};

// Whether this process itself holds a keyboard grab on a connection of its own (an open menu or
// drop-down of the toolkit). The X11 source asks it before it calls a grab someone else's; none
// installed: the process holds none.
void set_own_keyboard_grab_check(std::function<bool()> check);
bool own_keyboard_grab();
// The check for GTK: asks GDK on the thread of the default main context whether the keyboard is
// grabbed. Without an answer within `limit` (a busy main thread) the grab does not count as ours.
std::function<bool()> make_gtk_keyboard_grab_check(std::chrono::milliseconds limit = std::chrono::milliseconds(500));

// The process's source: the one installed with set_key_event_source, else the session's
// (make_session_key_event_source), chosen at the first use.
std::shared_ptr<KeyEventSource> key_event_source();
// Installs a source for the process (tests); nullptr restores the default.
void set_key_event_source(std::shared_ptr<KeyEventSource> source);

// Chords bound through the desktop's GlobalShortcuts portal on the session bus: a grab binds the
// chord in a portal session, and the portal's activation and deactivation of it arrive as the
// press and release of its key with the chord's modifiers. No other key is reported. Opening
// fails where the portal has no such interface.
std::shared_ptr<KeyEventSource> make_portal_shortcut_source();

// The source for the global shortcuts of this desktop session: on Wayland the portal, where it
// answers, and the process's source (key_event_source) otherwise; nullptr outside Wayland, which
// leaves the choice to key_event_source at the first use.
std::shared_ptr<KeyEventSource> make_session_shortcut_source();
// Whether the last tap opened on that Wayland source went through the portal (false before one
// opened, and where it fell back to the process's source).
bool session_shortcuts_through_portal();

// The key monitor's source for this desktop session: on Wayland the kernel's input devices where
// one is readable, else the X11 source, which hears keys only while an X client has the focus
// (logged once with the reason); the X11 source outside Wayland.
std::shared_ptr<KeyEventSource> make_session_key_event_source();

// The kernel's input devices with keys or buttons in `dir` (event* nodes), read whoever has the
// focus, keysyms from the layout xkbcommon is configured with (XKB_DEFAULT_LAYOUT and its
// siblings, else US). Grabs keep nothing from the focused window. Opening fails, with the reason,
// where no such device is readable.
std::shared_ptr<KeyEventSource> make_evdev_key_event_source(std::filesystem::path dir = "/dev/input");
// Whether `dir` has a readable device with keys; `why` (may be null) says why not.
bool evdev_keyboards_readable(const std::filesystem::path& dir, std::string* why);

// XInput2 raw events of the display named by DISPLAY, core passive grabs.
std::shared_ptr<KeyEventSource> make_x11_key_event_source();

// An in-process source: every tap opened on it receives what `inject` sends, on the tap's own
// thread; grabs are recorded, and a chord held by `hold_elsewhere` cannot be grabbed.
class FakeKeyEventSource : public KeyEventSource {
 public:
  FakeKeyEventSource();
  ~FakeKeyEventSource() override;
  fw::Result<std::unique_ptr<KeyTap>> open(EventCallback on_event, EndCallback on_end) override;
  bool keyboard_grabbed_elsewhere() override;
  void set_keyboard_grabbed_elsewhere(bool grabbed);
  std::optional<int32_t> keyboard_grab_holder_pid() override;
  void set_keyboard_grab_holder_pid(std::optional<int32_t> pid);
  bool taps_hear_keys_while_grabbed_elsewhere() override;
  void set_taps_hear_keys_while_grabbed_elsewhere(bool hear);

  // Delivers to every open tap; returns once each has handled it.
  void inject(const RawEvent& event);
  // Makes open fail with this text (empty: succeed again).
  void fail_open(std::string error);
  void hold_elsewhere(const Grab& chord);
  // Makes ungrab fail with this text, keeping the grab (empty: succeed again).
  void fail_ungrab(std::string error);
  // Every chord grabbed by some open tap.
  std::vector<Grab> grabs() const;
  size_t open_taps() const;
  // Ends every open tap as a lost connection would.
  void end_all();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::keys
