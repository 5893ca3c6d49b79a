/*
 * Connects the interface to the shared TranscriptionManager and to the stored settings. The
 * timeout command only edits the settings, while the status and unload commands go straight to the
 * manager held in the application state.
 */
#include "commands/transcription.h"

#include "commands/command_kit.h"
#include "fw/app.h"
#include "managers/transcription/accelerators.h"
#include "managers/transcription/transcription_manager.h"
#include "settings/store.h"

namespace tivok {
namespace {
using namespace cmd;

fw::Result<CommandValue> set_model_unload_timeout(CommandCall& call) {
  // The text is parsed before save_settings runs, so an unknown timeout name returns an error and
  // leaves the settings as they were.
  FW_TRY_ASSIGN(auto timeout, parse_enum<ModelUnloadTimeout>(call.arg<std::string>("timeout")));
  return save_settings(call, [&](AppSettings& s) { s.model_unload_timeout = timeout; });
}

fw::Result<CommandValue> get_model_load_status(CommandCall& call) {
  auto status = call.state<TranscriptionManager>()->model_load_status();
  nlohmann::json j;
  j["is_loaded"] = status.is_loaded;
  // No current model is sent as an explicit JSON null, so the key is present either way.
  j["current_model"] = status.current_model ? nlohmann::json(*status.current_model) : nlohmann::json(nullptr);
  return CommandValue(j);
}

fw::Result<CommandValue> unload_model_manually(CommandCall& call) {
  call.state<TranscriptionManager>()->unload_model();
  return CommandValue(nullptr);
}

fw::Result<CommandValue> available_accelerators(CommandCall&) {
  // The list is already serialised here and travels as raw JSON text.
  return CommandValue(fw::RawJson{to_json(get_available_accelerators()).dump()});
}

}  // namespace

void register_transcription_commands(fw::App& app) {
  auto& c = app.commands();
  c.add("set_model_unload_timeout", Mode::Sync, set_model_unload_timeout);
  c.add("get_model_load_status", Mode::Sync, get_model_load_status);
  c.add("unload_model_manually", Mode::Sync, unload_model_manually);
  c.add("get_available_accelerators", Mode::Async, available_accelerators);
}

}  // namespace tivok
