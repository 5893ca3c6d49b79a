#include "tray/tray.h"

#include <memory>
#include <mutex>

#include "fw/app.h"
#include "base/log.h"
#include "log_target.h"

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

}  // namespace tivok
