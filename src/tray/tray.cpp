#include "tray/tray.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "fw/app.h"
#include "log_target.h"
#include "settings/app_settings.h"
#include "utils/resources.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("tray");
std::mutex g_create_mu;
}  // namespace

TrayState& tray_state(fw::App& app) {
  std::lock_guard lock(g_create_mu);
  if (auto s = app.try_state<TrayState>()) return *s;
  app.manage(std::make_shared<TrayState>());
  return *app.try_state<TrayState>();
}

void refresh_tray(fw::App& app) {
  tray_state(app).refreshes.fetch_add(1);
  fw::log::debug(kLog, "Tray refresh requested");
}

void set_tray_state(fw::App& app, TrayIconState state) {
  tray_state(app).icon.store(state);
  refresh_tray(app);
}

std::string tray_idle_icon(bool light_appearance) {
  return light_appearance ? "resources/tray_idle_dark.png" : "resources/tray_idle.png";
}

fw::Result<std::shared_ptr<TrayIcon>> create_tray_icon(fw::App& app, bool light_appearance, bool tray_host) {
  auto path = resolve_resource(app, tray_idle_icon(light_appearance));
  if (!path) return fw::err("cannot resolve the tray icon: {}", path.error());
  std::ifstream in(*path, std::ios::binary);
  char signature[8] = {};
  if (!in.read(signature, sizeof signature) || std::memcmp(signature, "\x89PNG\r\n\x1a\n", 8) != 0)
    return fw::err("cannot load the tray icon {}", path->string());
  if (!tray_host) {
    fw::log::warn(kLog, "No tray host on this desktop: running without a tray icon");
    return std::shared_ptr<TrayIcon>();
  }
  auto icon = std::make_shared<TrayIcon>();
  icon->image = *path;
  icon->tooltip = fmt::format("Tivok Derizur v{}", kAppVersion);
  fw::log::info(kLog, "Tray icon created (stand-in: no menu yet) with {}", path->filename().string());
  return icon;
}

void set_tray_visibility(fw::App& app, bool visible) {
  auto icon = app.try_state<TrayIcon>();
  if (!icon) {
    fw::log::error(kLog, "Failed to set tray visibility: {}", "no tray icon");
    return;
  }
  icon->visible.store(visible);
  fw::log::info(kLog, "Tray visibility set to: {}", visible);
}

}  // namespace tivok
