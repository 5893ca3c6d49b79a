/*
 * Reports whether the speaker models are installed, and starts or cancels their download. Status
 * and download both resolve the model list through specs_for, so they speak of the same models.
 * Progress reaches the interface as events.
 */
#include "commands/diarize_models.h"

#include "fw/app.h"
#include "tivok/files/speaker_models.h"

namespace tivok {
namespace {

using Mode = fw::CommandRegistry::Mode;
using fw::CommandCall;
using fw::CommandValue;
using nlohmann::ordered_json;

fw::Result<CommandValue> diarize_status(CommandCall& call) {
  ordered_json out;
  out["installed"] = diarize::models_installed(call.app());
  out["size_bytes"] = diarize::total_size(diarize::specs_for(call.app()));
  return CommandValue(fw::RawJson{out.dump()});
}

fw::Result<CommandValue> download_diarize_models(CommandCall& call) {
  fw::App& app = call.app();
  // Holds the app and not the call, so events sent later do not depend on this call still
  // existing.
  auto emit = [&app](const std::string& event, const ordered_json& payload) { app.emit(event, payload); };
  return CommandValue(diarize::start_model_download(emit, diarize::models_dir(), diarize::specs_for(app)));
}

fw::Result<CommandValue> cancel_diarize_download(CommandCall&) {
  // Only requests the stop; the null answer does not mean the download has ended.
  download::request_cancel(diarize::speaker_model_slot());
  return CommandValue(nullptr);
}

}  // namespace

void register_diarize_model_commands(fw::App& app) {
  auto& c = app.commands();
  c.add("diarize_status", Mode::Sync, diarize_status);
  c.add("download_diarize_models", Mode::Sync, download_diarize_models);
  c.add("cancel_diarize_download", Mode::Sync, cancel_diarize_download);
}

}  // namespace tivok
