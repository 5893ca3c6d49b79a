#include "commands/settings_followups.h"

#include "base/log.h"
#include "log_target.h"
#include "settings/store.h"

namespace tivok {
namespace {
constexpr const char* kTarget = TIVOK_LOG_TARGET("settings::followups");
}

// The overlay window takes this over once it places itself; until then the request is logged.
void update_overlay_position(fw::App& app) {
  const AppSettings s = load_settings(app);
  fw::log::debug(kTarget, "Overlay position: {}{}", to_string(s.overlay_position),
                 s.overlay_custom ? " (dragged)" : "");
}

}  // namespace tivok
