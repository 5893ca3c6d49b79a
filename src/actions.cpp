#include "actions.h"

#include <filesystem>
#include <thread>

#include "accessibility.h"
#include "audio_feedback.h"
#include "clipboard.h"
#include "input/frontmost_target.h"
#include "dictation/recording_error.h"
#include "dictation/transcription_task.h"
#include "focus_context.h"
#include "formatter/format.h"
#include "apple_intelligence/apple_intelligence.h"
#include "llm/voice_edit.h"
#include "notify/notify.h"
#include "postprocess/edit_model_warmup.h"
#include "fw/app.h"
#include "managers/history/history_manager.h"
#include "managers/model/model_manager.h"
#include "shell/main_window.h"
#include "settings/process_flags.h"

#include "fw/global_shortcut.h"
#include "base/log.h"
#include "base/thread_pool.h"
#include "logging.h"
#include "managers/audio/recording_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "overlay/recording_overlay.h"
#include "secure_input.h"
#include "shortcut/secure_input_fallback.h"
#include "shortcut/bindings.h"
#include "shortcut/kelvo_keys.h"
#include "settings/data_dir.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "shortcut/arming.h"
#include "tivok/memo.h"
#include "tivok/memo_state.h"
#include "tivok/recovery.h"
#include "tray/tray.h"
#include "transcription_coordinator.h"
#include "utils/dictation_threads.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("actions");

class NoStop : public ShortcutAction {
 public:
  void stop(fw::App&, const std::string&, const std::string&) const override {}
};

// Pastes the newest history text again; nothing without one.
class PasteLastAction : public NoStop {
 public:
  void start(fw::App& app, const std::string&, const std::string&) const override {
    auto history = app.try_state<HistoryManager>();
    if (!history) return;
    auto entry = history->get_latest_entry();
    if (!entry || !*entry) return;
    std::string text = final_text(**entry);
    if (is_blank(text)) return;
    app.run_on_main_thread([&app, text = std::move(text)]() mutable {
      if (auto r = paste_text(std::move(text), app); !r) fw::log::error(kLog, "Failed to paste the last text: {}", r.error());
    });
  }
};

class MemoAction : public NoStop {
 public:
  void start(fw::App& app, const std::string&, const std::string&) const override { memo::toggle_memo(app); }
};

class CancelAction : public NoStop {
 public:
  void start(fw::App& app, const std::string&, const std::string&) const override {
    cancel_current_operation(app, true);
  }
};

class TestAction : public ShortcutAction {
 public:
  void start(fw::App&, const std::string& binding_id, const std::string& shortcut) const override {
    fw::log::info(kLog, "Shortcut ID '{}': Started - {} (App: {})", binding_id, shortcut, "com.tivok.derizur");
  }
  void stop(fw::App&, const std::string& binding_id, const std::string& shortcut) const override {
    fw::log::info(kLog, "Shortcut ID '{}': Stopped - {} (App: {})", binding_id, shortcut, "com.tivok.derizur");
  }
};

ActionMap build_action_map() {
  ActionMap m;
  m.actions["transcribe"] = std::make_shared<TranscribeAction>(false, false, false);
  m.actions["handsfree"] = std::make_shared<TranscribeAction>(false, false, false);
  m.actions["paste_raw"] = std::make_shared<TranscribeAction>(false, true, false);
  m.actions["transcribe_with_post_process"] = std::make_shared<TranscribeAction>(true, false, false);
  m.actions["command"] = std::make_shared<TranscribeAction>(false, false, true);
  m.actions["paste_last"] = std::make_shared<PasteLastAction>();
  m.actions["memo"] = std::make_shared<MemoAction>();
  m.actions["cancel"] = std::make_shared<CancelAction>();
  m.actions["test"] = std::make_shared<TestAction>();
  return m;
}

using Clock = std::chrono::steady_clock;

std::optional<std::filesystem::path> existing_sound(fw::App& app, SoundTheme theme, SoundKind kind) {
  auto path = sound_file_path(app, theme, kind);
  std::error_code ec;
  if (!path || !std::filesystem::exists(*path, ec)) return std::nullopt;
  return path;
}

bool recording_now(fw::App& app) {
  auto audio = app.try_state<AudioRecordingManager>();
  return audio && audio->recording_active.load(std::memory_order_acquire);
}

// A recording wants the cancel chord; the task that registers or removes it runs on the runtime.
void wish_cancel_shortcut(fw::App& app, bool wanted) {
  CANCEL_SHORTCUT_WANTED.store(wanted, std::memory_order_release);
  auto secure = app.try_state<SecureInputState>();
  if (secure) secure->recording_active.store(wanted, std::memory_order_release);
  if (app.try_state<KelvoKeysState>() || app.try_state<fw::GlobalShortcut>())
    fw::runtime().submit([&app, mark = std::make_shared<DictationThreadMark>()] { update_cancel_shortcut(app); });
  // The cancel chord's shadow follows the recording.
  if (secure && secure->fallback_active.load(std::memory_order_acquire))
    fw::runtime().submit(
        [&app, mark = std::make_shared<DictationThreadMark>()] { reconcile_secure_input_fallback(app); });
}

}  // namespace

const ActionMap& ACTION_MAP() {
  static const ActionMap map = build_action_map();
  return map;
}

void install_actions() { install_action_hooks({&ACTION_MAP(), &handle_shortcut_event, &cancel_current_operation}); }

bool is_dictation_binding(const std::string& id) {
  return id == "transcribe" || id == "transcribe_with_post_process" || id == "paste_raw" || id == "handsfree" ||
         id == "command";
}

void TranscribeAction::start(fw::App& app, const std::string& binding_id, const std::string&) const {
  const auto called = Clock::now();
  fw::log::debug(kLog, "TranscribeAction::start called for binding: {}", binding_id);
  auto tm = app.try_state<TranscriptionManager>();
  auto audio = app.try_state<AudioRecordingManager>();
  if (!tm || !audio) {
    fw::log::warn(kLog, "Cannot start a recording for '{}': the pipeline is not set up", binding_id);
    return;
  }

  // A recording memo gives way to the dictation.
  if (memo::is_recording()) memo::stop_memo(app);

  const auto kickoff = Clock::now();
  tm->initiate_model_load();
  std::thread([audio, mark = std::make_shared<DictationThreadMark>()] { vad_preload_thread(audio); }).detach();
  const auto kickoff_took = Clock::now() - kickoff;

  AppSettings settings = load_settings_without_keys(app);
  if (voice_edit) {
    const bool usable = command::edit_model_available(formatter::formatter_dir(app)) ||
                        (settings.format_backend != FormatBackend::Off && is_apple_intelligence_available() == 1);
    if (!usable) {
      show_command_notification(app, "modelMissing");
      show_overlay_notice(app, "editModelMissing");
      app.run_on_main_thread([&app] { show_main_window(app); });
      return;
    }
    start_command_model_formatter(app);
  } else if (!raw && !settings.output_language.empty()) {
    start_command_model_formatter(app);  // the translation's model
  }

  {
    auto lock = tm->lock_engine();
    if (!tm->engine_slot() && tm->engine_holder.load() == 0) {
      auto models = app.try_state<ModelManager>();
      auto path = models ? resolve_model_path(*models, settings.selected_model)
                         : fw::Result<std::filesystem::path>(fw::err("Model manager is not available"));
      if (!path) {
        fw::log::warn(kLog, "Not starting recording: no model can transcribe it ({})", path.error());
        return;
      }
    }
  }

  const auto tray_step = Clock::now();
  set_tray_state(app, TrayIconState::Recording);
  const uint64_t focus_generation = FOCUS_CAPTURE_GENERATION.fetch_add(1) + 1;
  (void)take_focus_context_words();
  if (settings.screen_context)
    std::thread([&app, focus_generation, mark = std::make_shared<DictationThreadMark>()] {
      focus_context_poll_loop(app, focus_generation);
    }).detach();
  const auto tray_took = Clock::now() - tray_step;

  const auto plan_step = Clock::now();
  settings = load_settings_without_keys(app);
  std::string overlay_state = "recording";
  VadMode mode = settings.vad_enabled ? VadMode::Normal : VadMode::Off;
  auto models = app.try_state<ModelManager>();
  if (auto info = models ? models->get_model_info(settings.selected_model) : std::nullopt;
      info && info->supports_streaming) {
    overlay_state = "streaming";
    if (settings.vad_enabled) mode = VadMode::LongHangover;
    tm->start_stream();
  }
  const auto plan_took = Clock::now() - plan_step;

  const auto overlay_step = Clock::now();
  if (settings.overlay_style != OverlayStyle::None)
    dispatch_overlay_show(app, settings.overlay_style == OverlayStyle::Minimal ? "recording" : overlay_state);
  fw::log::debug(kLog, "start-path pre-recording steps: model_kickoff={} tray={} settings+stream_plan={} overlay={}",
                 format_duration(kickoff_took), format_duration(tray_took), format_duration(plan_took),
                 format_duration(Clock::now() - overlay_step));
  fw::log::debug(kLog, "Microphone mode - always_on: {}", settings.always_on_microphone);

  const auto requested = Clock::now();
  auto started = audio->try_start_recording(binding_id, mode);
  if (!started) {
    const std::string error = started.error();
    fw::log::debug(kLog, "Failed to start recording: {}", error);
    tm->cancel_dictation();
    hide_recording_overlay(app);
    set_tray_state(app, TrayIconState::Idle);
    app.emit("recording-error", to_json(RecordingErrorEvent{classify_recording_error(error), error}));
  } else {
    fw::log::debug(kLog, "Recording request accepted in {}; waiting for first microphone samples",
                   format_duration(Clock::now() - requested));
    std::thread([&app, audio, ready = started->ready, generation = started->session,
                 mark = std::make_shared<DictationThreadMark>()] {
      microphone_readiness_thread(app, audio, ready, generation);
    }).detach();
    wish_cancel_shortcut(app, true);
  }
  fw::log::debug(kLog, "TranscribeAction::start completed in {}", format_duration(Clock::now() - called));
}

void TranscribeAction::stop(fw::App& app, const std::string& binding_id, const std::string&) const {
  StageTimes stages;
  stages.stop_called = Clock::now();
  stages.released = take_stopping_release();
  TranscriptionSessionGuard guard(app);
  refresh_focus_context(app);
  auto audio = app.try_state<AudioRecordingManager>();
  if (audio) audio->session_counter.fetch_add(1);
  wish_cancel_shortcut(app, false);
  const auto called = Clock::now();
  fw::log::debug(kLog, "TranscribeAction::stop called for binding: {}", binding_id);
  auto tm = app.try_state<TranscriptionManager>();
  auto history = app.try_state<HistoryManager>();
  if (!tm || !audio) return;

  set_tray_state(app, TrayIconState::Transcribing);
  const AppSettings settings = load_settings_without_keys(app);
  const bool live_overlay = settings.overlay_style == OverlayStyle::Live && tm->stream_active.load();
  if (live_overlay)
    app.emit("stream-phase-event", nlohmann::json{{"phase", "working"}, {"kind", "transcribing"}});
  else
    dispatch_overlay_show(app, "transcribing");
  audio->remove_mute();
  if (settings.audio_feedback)
    if (auto sound = existing_sound(app, settings.sound_theme, SoundKind::Stop))
      std::thread([&app, sound = *sound, mark = std::make_shared<DictationThreadMark>()] {
        play_feedback_sound(app, sound);
      }).detach();

  TranscriptionTaskInput input;
  input.app = &app;
  input.binding_id = binding_id;
  input.frontmost_app = frontmost_target(app);
  input.transcription_manager = tm;
  input.audio_manager = audio;
  input.history_manager = history;
  input.operation_id = audio->cancel_generation.load(std::memory_order_acquire);
  input.voice_edit = voice_edit;
  input.live_overlay = live_overlay;
  input.post_process = post_process;
  input.raw = raw;
  input.stages = stages;
  input.stages.task_queued = Clock::now();
  spawn_transcription_task(std::move(input), std::move(guard));
  fw::log::debug(kLog, "TranscribeAction::stop completed in {}", format_duration(Clock::now() - called));
}

void vad_preload_thread(std::shared_ptr<AudioRecordingManager> audio) {
  if (auto r = audio->ensure_vad(); !r) fw::log::debug(kLog, "VAD pre-load failed: {}", r.error());
}

void microphone_readiness_thread(fw::App& app, std::shared_ptr<AudioRecordingManager> audio,
                                 std::shared_ptr<fw::Channel<Ready>> ready, uint64_t generation) {
  const auto current = [&] { return audio->session_counter.load() == generation; };
  if (!ready->recv()) {
    fw::log::debug(kLog, "Microphone readiness wait ended without receiving samples");
    return;
  }
  if (!current()) {
    fw::log::debug(kLog, "Microphone became ready for an inactive recording");
    return;
  }
  fw::log::debug(kLog, "Microphone is receiving samples; recording is ready");
  if (OVERLAY_ENABLED.load()) app.run_on_main_thread([&app] { emit_recording_ready(app); });
  const AppSettings settings = load_settings_without_keys(app);
  if (current() && settings.audio_feedback)
    if (auto sound = existing_sound(app, settings.sound_theme, SoundKind::Start)) play_feedback_sound(app, *sound);
  if (current() && settings.mute_while_recording) audio->apply_mute();
}

void handle_shortcut_event(fw::App& app, const std::string& binding_id, const std::string& shortcut, bool pressed) {
  wait_for_pipeline(app);  // a chord armed at launch can fire before the pipeline stands
  const AppSettings settings = load_settings_without_keys(app);
  if (is_dictation_binding(binding_id)) {
    auto coordinator = app.try_state<TranscriptionCoordinator>();
    if (!coordinator) {
      fw::log::warn(kLog, "TranscriptionCoordinator is not initialized");
      return;
    }
    const ShortcutActivation activation =
        binding_id == "handsfree" ? ShortcutActivation::Toggle : settings.shortcut_activation;
    coordinator->send_input(binding_id, shortcut, pressed, activation,
                            std::chrono::milliseconds(settings.hold_threshold_ms), false);
    return;
  }
  const ShortcutAction* action = ACTION_MAP().find(binding_id);
  if (!action) {
    fw::log::warn(kLog, "No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', Pressed: {}", binding_id,
                  shortcut, pressed);
    return;
  }
  if (binding_id == "cancel") {
    if (pressed && recording_now(app)) action->start(app, binding_id, shortcut);
    return;
  }
  if (pressed)
    action->start(app, binding_id, shortcut);
  else
    action->stop(app, binding_id, shortcut);
}

void cancel_current_operation(fw::App& app, bool notify_coordinator) {
  fw::log::info(kLog, "Initiating operation cancellation...");
  // Ends the focus poller of the recording, as a stop does.
  refresh_focus_context(app);
  wish_cancel_shortcut(app, false);
  bool was_recording = false;
  if (auto audio = app.try_state<AudioRecordingManager>()) {
    was_recording = audio->recording_active.load(std::memory_order_acquire);
    audio->cancel_recording();
  }
  if (auto dir = app_data_dir(); dir.ok()) recovery::clear_inflight(dir.value());
  set_tray_state(app, TrayIconState::Idle);
  hide_recording_overlay(app);
  if (auto tm = app.try_state<TranscriptionManager>()) {
    // The dictation's work only: a file or memo transcription in progress goes on.
    tm->cancel_dictation();
    tm->maybe_unload_immediately("cancellation");
  }
  if (notify_coordinator)
    if (auto c = app.try_state<TranscriptionCoordinator>()) c->send(CoordinatorCancel{was_recording});
  fw::log::info(kLog, "Operation cancellation completed - returned to idle state");
}

}  // namespace tivok
