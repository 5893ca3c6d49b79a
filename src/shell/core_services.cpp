/*
 * Brings up the long-lived services of an interactive run and registers them as managed state.
 * Order matters: the managers are created first, then registered, and the recovery, tray,
 * formatter and autostart steps after them work on what is already there. Failures of the model,
 * transcription or history manager, the signal listener or the tray icon end the sequence with an
 * error, while a missing tray host or overlay does not. Many callbacks capture the application by
 * reference, so it must outlive the services.
 */
#include "shell/core_services.h"

#include <system_error>
#include <thread>

#include "base/log.h"
#include "formatter/local_llm.h"
#include "formatter/format.h"
#include "fw/app.h"
#include "llm/model_catalog.h"
#include "managers/audio/recording_manager.h"
#include "managers/history/history_manager.h"
#include "managers/model/model_manager.h"
#include "managers/model/models_folder_watch.h"
#include "managers/transcription/accelerators.h"
#include "managers/transcription/transcription_manager.h"
#include "notify/notify.h"
#include "overlay/mic_level.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "shell/app_managers.h"
#include "shell/autostart.h"
#include "settings/process_flags.h"
#include "signal_handle.h"
#include "tivok/manager.h"
#include "tivok/recovery.h"
#include "tivok/startup_records.h"
#include "tivok/weekly_recap.h"
#include "tray/tray.h"
#include "shell/tray_menu_handler.h"
#include "utils/resources.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_ROOT;
namespace fs = std::filesystem;

}  // namespace

// Verbatim wins over the back end, so even Local is not warmed up with it. For Auto, a model name
// without a known path and a file that cannot be examined both count as no model.
bool formatter_warm_up_wanted(const AppSettings& s, const fs::path& formatter_dir) {
  if (s.format_mode == FormatMode::Verbatim) return false;
  switch (s.format_backend) {
    case FormatBackend::Local: return true;
    case FormatBackend::AppleIntelligence:
    case FormatBackend::Off: return false;
    case FormatBackend::Auto: {
      const auto path = formatter::local_model_path(formatter_dir, s.format_local_model);
      std::error_code ec;
      return path && fs::is_regular_file(*path, ec);
    }
  }
  return false;
}

fw::Result<void> start_core_services(fw::App& app, const CoreServicesEnv& env) {
  // 1-2: the model and transcription managers.
  auto models = create_model_manager(app);
  // Up to the history step, an error returns before this function has registered a service of its
  // own.
  if (!models) return fw::err("Failed to initialize model manager: {}", models.error());
  auto transcription = TranscriptionManager::create(app, *models);
  if (!transcription) return fw::err("Failed to initialize transcription manager: {}", "cannot create");

  // 3: the recording manager; a refused always-on microphone leaves the stream closed.
  AudioManagerOptions audio;
  // An empty relative path asks for the resource folder itself; if it does not resolve, the
  // recorder keeps its default.
  if (auto dir = resolve_resource(app, ""); dir) audio.recorder_env.resource_dir = dir->string();
  audio.recorder_env.data_dir = env.data_dir;
  // The overlay flag is passed as a function and not as a value, because setup_interactive stores
  // it after this sequence has returned.
  audio.recorder_env.mic_level = std::make_shared<MicLevelEmitter>(
      [&app](const std::string& window, const std::string& event, const nlohmann::json& payload) {
        app.emit_to(window, event, payload);
      },
      [] { return OVERLAY_ENABLED.load(); });
  audio.live_stream_tap = std::make_shared<LiveStreamTap>();
  // The tap is filled before the options are moved into the recording manager, and it captures the
  // feed alone, not the transcription manager.
  audio.live_stream_tap->set([feed = transcription->stream_feed](std::span<const float> frame) { feed->send_audio(frame); });
  auto recording = AudioRecordingManager::create(app, std::move(audio));

  // 4: history.
  auto history = HistoryManager::create(
      env.data_dir, [&app](const std::string& event, const nlohmann::ordered_json& payload) { app.emit(event, payload); },
      [&app] {
        // The settings are read at each call, so a changed limit or retention period counts
        // without a restart.
        const AppSettings s = load_settings_without_keys(app);
        return HistoryRetention{s.history_limit, s.recording_retention_period};
      });
  if (!history) return fw::err("Failed to initialize history manager: {}", history.error());
  if (const auto& notice = (*history)->start_notice()) {
    if (notice->kind == HistoryStartNotice::Kind::MovedAside)
      show_notification(app, "notify.history.movedAside", {{"file", notice->kept_as.filename().string()}});
    else
      show_notification(app, "notify.history.readOnly");
  }

  // 5: compute back ends.
  init_vocrin_backends();
  apply_accelerator_settings(app);

  // 6.
  app.manage(recording);
  app.manage(*models);
  // A model file put into the models folder is listed without a restart.
  app.manage(std::make_shared<ModelsFolderWatch>((*models)->models_dir, [m = std::weak_ptr<ModelManager>(*models)] {
    // The watch holds the manager weakly: it does not keep it alive, and a folder change after the
    // manager's end does nothing.
    if (auto manager = m.lock()) manager->rescan();
  }));
  app.manage(transcription);
  app.manage(*history);
  fw::log::debug(kTarget, "Managed: AudioRecordingManager, ModelManager, TranscriptionManager, HistoryManager");

  // 7.
  recovery::recover_interrupted_dictation(env.data_dir, **history,
                                          [&app](const std::string& event, const nlohmann::json& payload) {
                                            app.emit(event, payload);
                                          });

  // 8-9.
  app.manage(std::make_shared<TrayState>());
  // Opened after the recovery step, and needed by both the start-up records and the weekly recap
  // below.
  auto tivok = TivokManager::open(env.data_dir);
  app.manage(tivok);
  write_startup_records(*tivok, env.data_dir, kAppVersion, local_date_today());
  fw::log::debug(kTarget, "Managed: TrayState, TivokManager; start-up records written");

  // 10.
  spawn_weekly_recap(app, tivok);

  // 11: the old default formatter model becomes the catalog's.
  // Checked without the keyring; changed in one step with the changes the interface may be saving.
  if (load_settings_without_keys(app).format_local_model == kOldFormatterDefault)
    (void)settings_backend(&app).update([](AppSettings& s) {
      // Tested again inside the update, so a model chosen since the first look is not overwritten.
      if (s.format_local_model == kOldFormatterDefault) s.format_local_model = download::load_model_catalog().default_model;
    });

  // 12.
  auto local_llm = std::make_shared<LocalLlm>("");
  // A model file the server cannot load is told once, with the server's own words.
  auto tell_load_failure = [&app](const fs::path& model, const std::string& reason) {
    // The page gets the file name without its folder, together with the reason.
    app.emit("local-formatter-failed", nlohmann::ordered_json{{"model", model.filename().string()}, {"reason", reason}});
  };
  // Both formatter objects get their sink before they are registered, so code that finds them
  // through the application cannot start a load that fails unreported.
  local_llm->set_load_failure_sink(tell_load_failure);
  app.manage(local_llm);
  auto edit_llm = std::make_shared<EditLlm>();
  edit_llm->llm().set_load_failure_sink(tell_load_failure);
  app.manage(edit_llm);
  app.manage(std::make_shared<ModelDownloadSlot>());
  fw::log::debug(kTarget, "Managed: LocalLlm, EditLlm, ModelDownloadSlot");

  // 13.
  const fs::path formatter_dir = env.data_dir / "formatter";
  // Loaded afresh after step 11, so the warm-up looks for the catalog's default model and not for
  // the name just replaced.
  if (AppSettings s = load_settings_without_keys(app); formatter_warm_up_wanted(s, formatter_dir))
    formatter::warm_up_task(std::move(s), local_llm, formatter_dir);

  // 14.
  if (auto r = start_signal_listener(app); !r) return r;

  // 15-16.
  const bool light = main_window_uses_light_theme(app);
  // No tray host is a normal way to run, but an icon that fails on a desktop with a host ends the
  // start.
  if (!env.make_tray) {
    fw::log::warn(kTarget, "No tray host on this desktop: running without a tray icon");
  } else {
    auto icon = create_tray_icon(app, light, env.make_tray);
    if (!icon) return fw::err("{}", icon.error());
    app.manage(*icon);
    fw::log::debug(kTarget, "Managed: TrayIcon");
  }
  refresh_tray(app);
  // An icon switched off in the settings is still created and managed, then hidden.
  if (app.try_state<TrayIcon>() && !load_settings_without_keys(app).show_tray_icon) set_tray_visibility(app, false);
  app.events().listen("model-state-changed", [&app](const nlohmann::json&) { tray_model_state_listener(app); });

  // 17-18.
  const bool autostart = load_settings_without_keys(app).autostart_enabled;
  // Applied at every start, so the entry follows the setting even if it was changed outside.
  // LoginItems must be managed before this point, or the plugin does the work.
  apply_autostart(app, autostart);
  fw::log::debug(kTarget, "Autostart applied (enabled={})", autostart);
  if (env.create_overlay) env.create_overlay(app);
  fw::log::info(kTarget, "Core services started");
  return {};
}

}  // namespace tivok
