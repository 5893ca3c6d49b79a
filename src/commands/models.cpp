/*
 * Carries out the interface's commands for speech models through the ModelManager, which knows the
 * models and their files, and the TranscriptionManager, which loads and unloads them. The selected
 * model is a setting of its own, so selection and loaded model can differ. Deleting and switching
 * touch all three, and their order matters: deleting unloads and deselects first, while switching
 * saves the selection, loads, and puts the old selection back if the load fails.
 */
#include "commands/models.h"

#include "base/private_dirs.h"
#include "commands/command_kit.h"
#include "fw/app.h"
#include "fw/services.h"
#include "base/log.h"
#include "base/thread_pool.h"
#include "managers/model/download/unreachable.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "settings/store.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("commands::models");
using namespace cmd;

fw::RawJson raw(const nlohmann::ordered_json& j) { return fw::RawJson{j.dump()}; }

// Gives an error result when the service is not managed. It works from the app alone, which
// switch_active_model needs because it has no CommandCall.
template <class T>
fw::Result<std::shared_ptr<T>> managed(fw::App& app, const char* what) {
  auto s = app.try_state<T>();
  if (!s) return fw::err("{} is not available", what);
  return s;
}

fw::Result<CommandValue> get_available_models(CommandCall& call) {
  auto models = call.state<ModelManager>()->get_available_models();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : models) list.push_back(to_json(m));
  return CommandValue(raw(list));
}

fw::Result<CommandValue> get_model_info(CommandCall& call) {
  auto id = call.arg<std::string>("modelId");
  auto info = call.state<ModelManager>()->get_model_info(id);
  // An unknown id is answered with null, not with an error.
  if (!info) return CommandValue(nullptr);
  return CommandValue(raw(to_json(*info)));
}

// A failure goes out twice: as an event for any listener, with a flag telling whether the server
// could not be reached, and as the error reply to the caller.
fw::Result<CommandValue> download_model(CommandCall& call) {
  auto id = call.arg<std::string>("modelId");
  auto manager = call.state<ModelManager>();
  auto r = manager->download_model(id);
  if (r.ok()) return CommandValue(nullptr);
  fw::log::error(kLog, "Model download failed for {}: {}", id, r.error());
  call.app().emit("model-download-failed",
                  {{"model_id", id}, {"error", r.error()}, {"offline", is_unreachable_error(r.error())}});
  // The message is passed as an argument to "{}" so that braces inside it are not read as format
  // fields.
  return fw::err("{}", r.error());
}

fw::Result<CommandValue> delete_model(CommandCall& call) {
  auto id = call.arg<std::string>("modelId");
  auto manager = call.state<ModelManager>();
  auto transcription = call.state<TranscriptionManager>();
  // An unknown id changes nothing: neither the selection nor the loaded model.
  if (!manager->get_model_info(id)) return fw::err("Model not found: {}", id);
  if (load_settings(call.app()).selected_model == id) {
    // The selected model is unloaded before its files are deleted, so that the engine is not left
    // using them. If clearing the selection fails, that is just logged and the deletion goes on.
    transcription->unload_model();
    auto saved = settings_backend(&call.app()).update([](AppSettings& s) { s.selected_model.clear(); });
    if (!saved.ok()) fw::log::warn(kLog, "Failed to clear the selected model: {}", saved.error());
  }
  FW_TRY(manager->delete_model(id));
  return CommandValue(nullptr);
}

fw::Result<CommandValue> cancel_download(CommandCall& call) {
  call.state<ModelManager>()->cancel_download(call.arg<std::string>("modelId"));
  return CommandValue(nullptr);
}

fw::Result<CommandValue> set_active_model(CommandCall& call) {
  FW_TRY(switch_active_model(call.app(), call.arg<std::string>("modelId")));
  return CommandValue(nullptr);
}

fw::Result<CommandValue> get_current_model(CommandCall& call) {
  // The saved selection, which is empty after delete_model has cleared it.
  // get_transcription_model_status asks the transcription manager instead.
  return CommandValue(load_settings(call.app()).selected_model);
}

fw::Result<CommandValue> get_transcription_model_status(CommandCall& call) {
  auto current = call.state<TranscriptionManager>()->get_current_model();
  return CommandValue(current ? nlohmann::json(*current) : nlohmann::json(nullptr));
}

fw::Result<CommandValue> is_model_loading(CommandCall& call) {
  // Whether a load runs now: not whether a model is loaded (nothing loaded, or a failed load, is
  // no load running).
  return CommandValue(call.state<TranscriptionManager>()->is_loading_now());
}

fw::Result<CommandValue> rescan_local_models(CommandCall& call) {
  auto manager = call.state<ModelManager>();
  try {
    // Runs the scan on the shared pool and waits for it, so the reply is sent after the scan has
    // ended. The task holds its own pointer to the manager, and an exception thrown in it comes
    // back through get().
    fw::runtime().submit([manager] { manager->rescan(); }).get();
  } catch (const std::exception& e) {
    return fw::err("rescan task panicked: {}", e.what());
  }
  return CommandValue(nullptr);
}

// Shows the models folder in the file manager, making it first when it is missing.
fw::Result<CommandValue> open_models_folder(CommandCall& call) {
  const auto folder = call.state<ModelManager>()->models_dir;
  if (auto made = fw::create_private_dirs(folder); !made) return fw::err("Failed to open models folder: {}", made.error());
  auto opener = call.app().try_state<fw::Opener>();
  if (!opener) return fw::err("Failed to open models folder: {}", "no opener is available");
  if (auto r = opener->open_path(folder); !r) return fw::err("Failed to open models folder: {}", r.error());
  return CommandValue(nullptr);
}

}  // namespace

// Makes a downloaded model the selected one and, unless models are unloaded immediately, loads it.
// An unknown or missing model is refused before any setting is written.
fw::Result<void> switch_active_model(fw::App& app, const std::string& model_id) {
  FW_TRY_ASSIGN(auto transcription, managed<TranscriptionManager>(app, "The transcription manager"));
  FW_TRY_ASSIGN(auto manager, managed<ModelManager>(app, "The model manager"));
  {
    // The test and the set happen under one lock, so of two simultaneous calls one gets the flag
    // and the other is refused. The block ends here to release the lock before the long work
    // below.
    std::lock_guard lock(transcription->is_loading->mu);
    if (transcription->is_loading->loading) return fw::err("Model load already in progress");
    transcription->is_loading->loading = true;
  }
  // No line below resets the flag by hand: that is left to the guard, which is destroyed on each
  // way out, early errors included. Placed before the refusal above, it would also cover a call
  // that does not own the flag.
  LoadingGuard guard(transcription->is_loading);

  auto info = manager->get_model_info(model_id);
  if (!info) return fw::err("Model not found: {}", model_id);
  if (!info->is_downloaded) return fw::err("Model not downloaded: {}", model_id);

  std::string previous_model;
  bool previous_onboarding = false;
  // The old values are read inside the update, from the same settings object that is changed, so
  // the rollback below restores what this write replaced.
  FW_TRY_ASSIGN(auto settings, settings_backend(&app).update([&](AppSettings& s) {
    previous_model = s.selected_model;
    previous_onboarding = s.onboarding_completed;
    s.selected_model = model_id;
    s.onboarding_completed = true;
  }));

  // With this setting the model is not loaded in advance. The selection is saved all the same, and
  // the change event is emitted from here because load_model is not called.
  if (settings.model_unload_timeout == ModelUnloadTimeout::Immediately) {
    emit_model_state_changed(app, {"selection_changed", model_id, info->name, std::nullopt});
    fw::log::info(kLog, "Model selection changed to {} (not loading — unload set to Immediately).", model_id);
    return fw::ok();
  }
  auto loaded = transcription->load_model(model_id);
  if (loaded.ok()) return fw::ok();
  // Undoes both fields: with "a" selected, a switch to "b" whose load fails ends with "a" selected
  // again and the onboarding flag as before. If this write fails too, it is logged and the caller
  // still gets the load error, which is the cause.
  auto restored = settings_backend(&app).update([&](AppSettings& s) {
    s.selected_model = previous_model;
    s.onboarding_completed = previous_onboarding;
  });
  if (!restored.ok()) fw::log::warn(kLog, "Failed to restore the model selection: {}", restored.error());
  return fw::err("{}", loaded.error());
}

// switch_active_model and the rescan hold their caller until they are done, so their commands are
// registered as Async; opening the folder is the one Sync command here.
void register_model_commands(fw::App& app) {
  auto& c = app.commands();
  c.add("get_available_models", Mode::Async, get_available_models);
  c.add("get_model_info", Mode::Async, get_model_info);
  c.add("download_model", Mode::Async, download_model);
  c.add("delete_model", Mode::Async, delete_model);
  c.add("cancel_download", Mode::Async, cancel_download);
  c.add("set_active_model", Mode::Async, set_active_model);
  c.add("get_current_model", Mode::Async, get_current_model);
  c.add("get_transcription_model_status", Mode::Async, get_transcription_model_status);
  c.add("is_model_loading", Mode::Async, is_model_loading);
  c.add("rescan_local_models", Mode::Async, rescan_local_models);
  c.add("open_models_folder", Mode::Sync, open_models_folder);
}

}  // namespace tivok
