#pragma once
// The tray as the rest of the application reaches it. The menu is not built yet: the state is
// kept and every request is counted and logged, so callers can already use these. The icon is a
// stand-in that loads its image and keeps its visibility.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"

namespace fw {
class App;
}

namespace tivok {

enum class TrayIconState : uint8_t { Idle = 0, Recording = 1, Transcribing = 2 };

// Managed state; registered by the start-up in its initial state, created on first use otherwise.
struct TrayState {
  std::atomic<TrayIconState> icon{TrayIconState::Idle};
  std::atomic<uint64_t> refreshes{0};
};

TrayState& tray_state(fw::App& app);
void refresh_tray(fw::App& app);
void set_tray_state(fw::App& app, TrayIconState state);

// The tray icon object (managed state). Built from the idle image; hidden or shown on request.
struct TrayIcon {
  std::filesystem::path image;
  std::string tooltip;
  std::atomic<bool> visible{true};
};

// "resources/tray_idle_dark.png" on a light appearance, else "resources/tray_idle.png".
std::string tray_idle_icon(bool light_appearance);

// Resolves and loads the idle image and builds the icon; an unresolvable path or an image that is
// not a PNG fails. `tray_host` tells whether the desktop has a tray to show it in: without one the
// icon is not built (one warning) and null comes back.
fw::Result<std::shared_ptr<TrayIcon>> create_tray_icon(fw::App& app, bool light_appearance, bool tray_host);

// Shows or hides the registered icon; logs "Tray visibility set to: {}".
void set_tray_visibility(fw::App& app, bool visible);

}  // namespace tivok
