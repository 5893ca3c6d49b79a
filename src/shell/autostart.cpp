#include "shell/autostart.h"

#include "base/log.h"
#include "fw/app.h"
#include "fw/services.h"

namespace tivok {

void apply_autostart(fw::App& app, bool enabled) {
  auto autostart = app.try_state<fw::Autostart>();
  if (!autostart) {
    fw::log::warn("kelvo_app_lib", "Failed to apply autostart setting (enabled={}): {}", enabled,
                  "the autostart service is not available");
    return;
  }
  if (enabled == autostart->is_enabled()) return;
  if (auto r = enabled ? autostart->enable() : autostart->disable(); !r)
    fw::log::warn("kelvo_app_lib", "Failed to apply autostart setting (enabled={}): {}", enabled, r.error());
}

}  // namespace tivok
