#include "shell/autostart.h"

#include "base/log.h"
#include "fw/app.h"
#include "fw/services.h"
#include "log_target.h"

namespace tivok {

void apply_autostart(fw::App& app, bool enabled) {
  auto autostart = app.try_state<fw::Autostart>();
  if (!autostart) {
    fw::log::warn(TIVOK_LOG_ROOT, "Failed to apply autostart setting (enabled={}): {}", enabled,
                  "the autostart service is not available");
    return;
  }
  if (enabled == autostart->is_enabled()) return;
  if (auto r = enabled ? autostart->enable() : autostart->disable(); !r)
    fw::log::warn(TIVOK_LOG_ROOT, "Failed to apply autostart setting (enabled={}): {}", enabled, r.error());
}

}  // namespace tivok
