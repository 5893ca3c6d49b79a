/*
 * Writes settings changes through the store and turns JSON into answer text.
 */
#include "commands/command_kit.h"

#include "settings/store.h"

namespace tivok::cmd {

Result<CommandValue> save_settings(CommandCall& call, const std::function<void(AppSettings&)>& set) {
  FW_TRY(settings_backend(&call.app()).update(set));
  return json(nullptr);
}

CommandValue raw_json(const nlohmann::ordered_json& j) {
  // With the default handler, dump would throw on such bytes.
  return fw::RawJson{j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

}  // namespace tivok::cmd
