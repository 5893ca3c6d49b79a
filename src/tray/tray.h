#pragma once
// The tray follows the application's state. Any thread announces a change (set_tray_state,
// refresh_tray); the announcing thread computes a complete snapshot (TrayView) and loads its icon,
// stores it in TrayState, and at most one apply is queued on the main thread, which shows the
// newest snapshot stored when it runs.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/tray.h"

namespace fw {
class App;
}

namespace tivok {

enum class TrayIconState : uint8_t { Idle = 0, Recording = 1, Transcribing = 2 };

struct TrayModelEntry {
  std::string id;
  std::string name;
  bool operator==(const TrayModelEntry&) const = default;
};

struct TrayView {
  std::string selected_model;
  std::vector<TrayModelEntry> models;
  std::string app_language;
  bool busy = false;
  bool secure_input_warning = false;
  bool model_loaded = false;
  bool update_checks_enabled = false;
  bool memo_recording = false;
  std::string icon;
  bool operator==(const TrayView&) const = default;
};

// Whether two views differ in anything the menu shows (every field but the icon).
bool menu_differs(const TrayView& a, const TrayView& b);

// The icon of the table: the warning only while idle; the `_dark` artwork for a light appearance.
std::string tray_icon_path(TrayIconState state, bool secure_input_warning, bool light);

struct TrayState {
  std::mutex mu;
  std::optional<TrayView> pending_view;
  std::optional<TrayView> applied_view;
  std::map<std::string, platform::TrayImage> icon_cache;
  std::optional<std::string> applied_icon;
  uint64_t request_counter = 0;
  uint64_t pending_request = 0;
  bool apply_pending = false;
  TrayIconState icon_state = TrayIconState::Idle;
  // Runs on the requesting thread between computing a view and storing it; lets a test hold one
  // request back while a later one finishes.
  std::function<void(uint64_t request)> before_store;
};
std::unique_lock<std::mutex> lock_tray_state(TrayState& state);
// The managed state; registered by the start-up, created here when nothing registered it yet.
TrayState& tray_state(fw::App& app);
// The number of sync requests so far and the activity last set (for callers that watch the tray).
uint64_t tray_request_count(fw::App& app);
TrayIconState tray_icon_state(fw::App& app);

// The created tray icon (managed state): its existence is what "the tray icon exists" means.
struct TrayIcon {
  std::unique_ptr<platform::Tray> tray;
};

// How the tray learns the main window's appearance: true light, false dark, none when there is no
// such window or the query failed. Registered by the start-up with a display; callable from any
// thread.
struct MainWindowAppearance {
  std::function<std::optional<bool>()> light;
};
bool main_window_uses_light_theme(fw::App& app);

void set_tray_state(fw::App& app, TrayIconState state);
void refresh_tray(fw::App& app);
TrayView compute_tray_view(fw::App& app, TrayIconState icon_state);
void dispatch_tray_apply(fw::App& app);

// The idle image of the start: "resources/tray_idle_dark.png" on a light appearance, else
// "resources/tray_idle.png".
std::string tray_idle_icon(bool light_appearance);

// Decodes the idle image and builds the tray through `make` (the platform's tray, or a fake).
// Fails when the image cannot be resolved or decoded.
using TrayFactory = std::function<fw::Result<std::unique_ptr<platform::Tray>>(const platform::TrayImage& first)>;
fw::Result<std::shared_ptr<TrayIcon>> create_tray_icon(fw::App& app, bool light_appearance, const TrayFactory& make);

// Shows or hides the icon; logs "Tray visibility set to: {}" or the failure.
void set_tray_visibility(fw::App& app, bool visible);
// Hides and shows the icon again so that a lost panel item comes back; nothing under --no-tray,
// with show_tray_icon off or without an icon.
void recreate_tray_icon(fw::App& app);

}  // namespace tivok
