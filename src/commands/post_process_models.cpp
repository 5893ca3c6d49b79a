/*
 * Registers one asynchronous command that loads the settings with their keys, has the
 * language-model client fetch the chosen provider's models and returns the names as JSON; a failed
 * fetch becomes the command's error.
 */
#include "commands/post_process_models.h"

#include "llm_client/model_list.h"
#include "settings/store.h"

namespace tivok {

void register_post_process_model_commands(fw::App& app) {
  app.commands().add("fetch_post_process_models", fw::CommandRegistry::Mode::Async,
                     [](fw::CommandCall& call) -> fw::Result<fw::CommandValue> {
                       const auto id = call.arg<std::string>("providerId");
                       FW_TRY_ASSIGN(auto names, llm_client::fetch_models(load_settings_with_keys(call.app()), id));
                       return nlohmann::json(names);
                     });
}

}  // namespace tivok
