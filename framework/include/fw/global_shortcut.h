#pragma once
// System-wide hot keys: a chord text such as "ctrl+shift+space" is parsed into a shortcut, grabbed
// on the desktop session (so the focused window does not see it) and every press and release of
// it is handed to the handler it was registered with.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "fw/plugin.h"

namespace platform::keys {
class KeyEventSource;
class KeyTap;
struct RawEvent;
}  // namespace platform::keys

namespace fw {

class App;

// Modifier bits of a shortcut (the session's core modifier mask bits).
struct ShortcutModifiers {
  static constexpr uint32_t Shift = 1u << 0;
  static constexpr uint32_t Control = 1u << 2;
  static constexpr uint32_t Alt = 1u << 3;
  static constexpr uint32_t Super = 1u << 6;
};

struct Shortcut {
  uint32_t mods = 0;
  uint32_t keysym = 0;
  bool operator==(const Shortcut&) const = default;
  auto operator<=>(const Shortcut&) const = default;
  // The canonical text, such as "ctrl+alt+space".
  std::string text() const;
};

// Modifier words ("ctrl", "control", "shift", "alt", "option", "super", "cmd", "command", "meta",
// "win", "windows") and exactly one key, joined by "+", case and blanks around parts ignored.
Result<Shortcut> parse_shortcut(std::string_view text);

enum class ShortcutState { Pressed, Released };

class GlobalShortcut {
 public:
  using Handler = std::function<void(App&, const Shortcut&, ShortcutState)>;

  // Taps `source` (the process's key-event source when null) once the first shortcut is registered.
  explicit GlobalShortcut(App& app, std::shared_ptr<platform::keys::KeyEventSource> source = nullptr);
  ~GlobalShortcut();
  GlobalShortcut(const GlobalShortcut&) = delete;
  GlobalShortcut& operator=(const GlobalShortcut&) = delete;

  bool is_registered(const Shortcut& s) const;
  // Grabs the chord; an error when it is registered here already, another client holds it or
  // the session cannot be tapped.
  Result<void> register_shortcut(const Shortcut& s, Handler handler);
  // Releases the chord and drops its handler; an error when it is not registered, or when the
  // session keeps the chord grabbed (the handler then stays).
  Result<void> unregister(const Shortcut& s);
  // Whether a tap of the session listens now (one opened for a registration and not ended since).
  bool listening() const;

 private:
  void on_event(const platform::keys::RawEvent& e);
  void on_end();

  App& app_;
  std::shared_ptr<platform::keys::KeyEventSource> source_;
  mutable std::mutex register_mu_;  // one registration change at a time; held across the grab
  std::unique_ptr<platform::keys::KeyTap> tap_;
  mutable std::mutex table_mu_;  // the tables; never held while a handler runs or a grab waits
  std::map<Shortcut, std::shared_ptr<Handler>> handlers_;
  std::map<uint32_t, Shortcut> held_;  // keysym → the shortcut its press fired, until its release
  bool tap_ended_ = false;
};

// The plugin that manages a GlobalShortcut in the application.
std::unique_ptr<Plugin> make_global_shortcut_plugin();

}  // namespace fw
