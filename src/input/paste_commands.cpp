/*
 * Registers the command that sets up key synthesis and, only once that has succeeded, the
 * accessibility reader.
 */
#include "input/paste_commands.h"

#include "accessibility.h"
#include "input/key_synth_handle.h"

namespace tivok {

void register_paste_commands(fw::App& app) {
  using Mode = fw::CommandRegistry::Mode;
  app.commands().add("initialize_key_synthesis", Mode::Sync, [](fw::CommandCall& call) -> fw::Result<fw::CommandValue> {
    fw::App& app = call.app();
    auto r = initialize_key_synthesis(app, [] { return platform::make_session_key_synth(); });
    if (!r) return fw::err(r.error());
    // A repeated command gets this far again, as a second initialisation succeeds; the check keeps
    // the reader already managed.
    if (!app.try_state<AccessibilityService>())
      app.manage(std::make_shared<AccessibilityService>(AccessibilityService{platform::make_atspi_accessibility()}));
    return nlohmann::json(nullptr);
  });
}

}  // namespace tivok
