#include "actions.h"

#include "fw/app.h"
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
#include "settings/store.h"
#include "tivok/recovery.h"
#include "tray/tray.h"
#include "transcription_coordinator.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("actions");

class NoStop : public ShortcutAction {
 public:
  void stop(fw::App&, const std::string&, const std::string&) const override {}
};

// The history and the paste are not part of the application yet.
class PasteLastAction : public NoStop {
 public:
  void start(fw::App&, const std::string&, const std::string&) const override {
    fw::log::debug(kLog, "Paste of the last text is not available yet");
  }
};

class MemoAction : public NoStop {
 public:
  void start(fw::App&, const std::string&, const std::string&) const override {
    fw::log::debug(kLog, "Voice memos are not available yet");
  }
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

bool recording_now(fw::App& app) {
  auto audio = app.try_state<AudioRecordingManager>();
  return audio && audio->recording_active.load(std::memory_order_acquire);
}

// A recording wants the cancel chord; the task that registers or removes it runs on the runtime.
void wish_cancel_shortcut(fw::App& app, bool wanted) {
  CANCEL_SHORTCUT_WANTED.store(wanted, std::memory_order_release);
  auto secure = app.try_state<SecureInputState>();
  if (secure) secure->recording_active.store(wanted);
  if (app.try_state<KelvoKeysState>() || app.try_state<fw::GlobalShortcut>())
    fw::runtime().submit([&app] { update_cancel_shortcut(app); });
  // The cancel chord's shadow follows the recording.
  if (secure && secure->sustained.load()) fw::runtime().submit([&app] { reconcile_secure_input_fallback(app); });
}

}  // namespace

const ActionMap& ACTION_MAP() {
  static const ActionMap map = build_action_map();
  return map;
}

bool is_dictation_binding(const std::string& id) {
  return id == "transcribe" || id == "transcribe_with_post_process" || id == "paste_raw" || id == "handsfree" ||
         id == "command";
}

// The least of a dictation's start and stop: load the model, record, and on stop transcribe the
// samples on the runtime and hand the text to the DictationSink.
void TranscribeAction::start(fw::App& app, const std::string& binding_id, const std::string&) const {
  auto tm = app.try_state<TranscriptionManager>();
  auto audio = app.try_state<AudioRecordingManager>();
  if (!tm || !audio) {
    fw::log::warn(kLog, "Cannot start a recording for '{}': the pipeline is not set up", binding_id);
    return;
  }
  wish_cancel_shortcut(app, true);
  tm->initiate_model_load();
  auto started = audio->try_start_recording(binding_id, VadMode::Off);
  if (!started.ok()) fw::log::error(kLog, "Failed to start recording: {}", started.error());
}

void TranscribeAction::stop(fw::App& app, const std::string& binding_id, const std::string&) const {
  auto tm = app.try_state<TranscriptionManager>();
  auto audio = app.try_state<AudioRecordingManager>();
  TranscriptionSessionGuard guard(app);
  wish_cancel_shortcut(app, false);
  if (!tm || !audio) return;
  const uint64_t operation = audio->cancel_generation.load(std::memory_order_acquire);
  auto task = [&app, tm, audio, binding_id, operation, guard = std::move(guard)]() mutable {
    TranscriptionSessionGuard session = std::move(guard);  // ends with this body, however it ends
    auto samples = audio->stop_recording(binding_id, operation);
    if (!samples) return;
    auto text = tm->transcribe(std::move(*samples));
    if (!text.ok()) {
      fw::log::error(kLog, "Transcription failed: {}", text.error());
      return;
    }
    if (audio->cancel_generation.load(std::memory_order_acquire) != operation) return;
    fw::log::debug(kLog, "Dictation for '{}': {}", binding_id, dictation_text(text.value()));
    if (auto sink = app.try_state<DictationSink>(); sink && sink->deliver) sink->deliver(binding_id, text.value());
  };
  fw::runtime().submit(std::move(task));
}

void handle_shortcut_event(fw::App& app, const std::string& binding_id, const std::string& shortcut, bool pressed) {
  const AppSettings settings = load_settings(app);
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
  bool was_recording = false;
  if (auto audio = app.try_state<AudioRecordingManager>()) {
    was_recording = audio->recording_active.load(std::memory_order_acquire);
    audio->cancel_recording();
  }
  wish_cancel_shortcut(app, false);
  if (auto dir = app_data_dir(); dir.ok()) recovery::clear_inflight(dir.value());
  set_tray_state(app, TrayIconState::Idle);
  hide_recording_overlay(app);
  if (auto tm = app.try_state<TranscriptionManager>()) {
    tm->cancel_transcription();
    tm->maybe_unload_immediately("cancellation");
  }
  if (notify_coordinator)
    if (auto c = app.try_state<TranscriptionCoordinator>()) c->send(CoordinatorCancel{was_recording});
  fw::log::info(kLog, "Operation cancellation completed - returned to idle state");
}

}  // namespace tivok
