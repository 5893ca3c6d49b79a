// The implementations of the desktop session this process runs in, chosen at start.
#include <atomic>
#include <cstdlib>

#include "base/log.h"
#include "platform/frontmost_app.h"
#include "platform/key_events.h"
#include "platform/key_synth.h"
#include "platform/pasteboard.h"
#include "platform/session.h"

namespace platform {
namespace {
constexpr const char* kLog = "platform::session";

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}
}  // namespace

bool wayland_session() { return env_set("WAYLAND_DISPLAY"); }

fw::Result<std::shared_ptr<Pasteboard>> make_session_pasteboard(Selection selection) {
  if (!wayland_session()) return make_x11_pasteboard(nullptr, selection);
  auto board = make_wayland_pasteboard(nullptr, selection);
  if (board || !env_set("DISPLAY")) return board;
  fw::log::info(kLog, "No Wayland clipboard access ({}); using the XWayland clipboard", board.error());
  return make_x11_pasteboard(nullptr, selection);
}

fw::Result<std::unique_ptr<KeySynth>> make_session_key_synth() {
  // XTest under XWayland would reach X clients only, and lose every key sent to a Wayland window.
  if (!wayland_session()) return make_x11_key_synth();
  auto keyboard = make_wayland_key_synth();
  if (keyboard || keyboard.error().rfind(kCannotPasteHere, 0) != 0) return keyboard;
  auto portal = make_portal_key_synth();
  if (portal) return portal;
  return fw::err("{}; the remote desktop portal: {}", keyboard.error(), portal.error());
}

std::shared_ptr<FrontmostAppSource> make_session_frontmost_app() {
  return wayland_session() ? make_wayland_frontmost_app() : make_x11_frontmost_app();
}

namespace keys {
namespace {
std::atomic<bool> g_through_portal{false};

// The portal first; the X11 source when the portal cannot bind shortcuts.
class WaylandShortcutSource final : public KeyEventSource {
 public:
  fw::Result<std::unique_ptr<KeyTap>> open(EventCallback on_event, EndCallback on_end) override {
    auto tap = make_portal_shortcut_source()->open(on_event, on_end);
    g_through_portal.store(tap.ok());
    if (tap) return tap;
    fw::log::info(kLog, "No global shortcuts portal ({}); the shortcuts use the key monitor's keyboard source",
                  tap.error());
    return key_event_source()->open(std::move(on_event), std::move(on_end));
  }
  bool keyboard_grabbed_elsewhere() override { return key_event_source()->keyboard_grabbed_elsewhere(); }
};
}  // namespace

std::shared_ptr<KeyEventSource> make_session_key_event_source() {
  if (!wayland_session()) return make_x11_key_event_source();
  std::string why;
  if (evdev_keyboards_readable("/dev/input", &why)) {
    fw::log::info(kLog, "On Wayland the key monitor reads the input devices of /dev/input");
    return make_evdev_key_event_source("/dev/input");
  }
  fw::log::warn(kLog, "On Wayland the key monitor hears keys only while an X window has the focus ({}); the framework "
                      "shortcuts (the GlobalShortcuts portal) work in every window",
                why);
  return make_x11_key_event_source();
}

bool session_shortcuts_through_portal() { return g_through_portal.load(); }

std::shared_ptr<KeyEventSource> make_session_shortcut_source() {
  if (!wayland_session()) return nullptr;
  return std::make_shared<WaylandShortcutSource>();
}
}  // namespace keys

}  // namespace platform
