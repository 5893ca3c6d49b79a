/*
 * Turns a dictated instruction into an edit of the selected text. It stores the history entry, has
 * the main thread copy the selection, runs the edit model as a job on the runtime and hands the
 * result back to the main thread for pasting. The operation id taken at stop is compared with the
 * recording manager's cancel counter throughout the wait for the model, so a cancelled edit ends
 * without a notification.
 */
#include "dictation/voice_edit_branch.h"

#include <chrono>

#include "base/channel.h"
#include "base/log.h"
#include "base/thread_pool.h"
#include "dictation/cancellation_watch.h"
#include "formatter/format.h"
#include "formatter/strings.h"
#include "formatter/text.h"
#include "fw/app.h"
#include "input/selection_capture.h"
#include "log_target.h"
#include "managers/audio/recording_manager.h"
#include "managers/history/history_manager.h"
#include "notify/notify.h"
#include "overlay/recording_overlay.h"
#include "llm/voice_edit.h"
#include "postprocess/voice_edit_paste.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "tivok/manager.h"
#include "tivok/recovery.h"
#include "tray/tray.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("actions");
constexpr auto kSelectionWait = std::chrono::seconds(3);
using Clock = std::chrono::steady_clock;

std::string trimmed(std::string_view s) { return std::string(formatter::strings::trim(s)); }

// The selection as the main thread copies it; nothing when none came within the wait.
std::optional<std::string> captured_selection(fw::App& app) {
  // The channel is shared with the callback, so a selection that arrives after the three seconds
  // still finds a live channel to send into.
  auto channel = std::make_shared<fw::Channel<std::optional<std::string>>>();
  app.run_on_main_thread([&app, channel] {
    capture_selected_text(app, [channel](std::optional<std::string> text) { channel->send(std::move(text)); });
  });
  auto answer = channel->recv_for(kSelectionWait);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

}  // namespace

// The match is on the whole text; an error with anything added to these words falls through to
// "failed".
std::string voice_edit_failure_kind(const std::string& error) {
  if (error == "selection-too-long") return "tooLong";
  if (error == "not-an-instruction") return "notInstruction";
  if (error == "model-missing") return "modelMissing";
  return "failed";
}

void run_voice_edit_branch(VoiceEditInput in) {
  fw::App& app = *in.app;
  const auto leave = [&] {
    hide_recording_overlay(app);
    set_tray_state(app, TrayIconState::Idle);
  };
  if (in.wav_saved && in.history_manager) {
    // This comes before the check for an empty instruction, so a blank one is still entered in the
    // history. A failed save is only logged: the edit goes on, and clear_inflight is not called.
    auto entry = in.history_manager->save_transcription(in.file_name, in.instruction, false, std::nullopt, std::nullopt);
    if (!entry)
      fw::log::error(kLog, "Failed to save history entry: {}", entry.error());
    else
      recovery::clear_inflight(in.history_manager->recordings_dir().parent_path());
  }
  const std::string instruction = trimmed(in.instruction);
  if (instruction.empty()) return leave();

  if (in.live_overlay)
    app.emit("stream-phase-event", nlohmann::json{{"phase", "working"}, {"kind", "polishing"}});
  else
    dispatch_overlay_show(app, "processing");

  const std::optional<std::string> selection = captured_selection(app);
  if (!selection) {
    show_command_notification(app, "noSelection");
    return leave();
  }

  const AppSettings settings = load_settings_without_keys(app);
  auto edit_llm = app.try_state<EditLlm>();
  if (!edit_llm) edit_llm = std::make_shared<EditLlm>();
  const auto edit_started = Clock::now();
  const auto folder = formatter::formatter_dir(app);
  // The job owns copies of everything it reads, because a cancel lets this function return without
  // the job's answer.
  std::future<fw::Result<std::string>> pending =
      fw::runtime().submit([settings, edit_llm, folder, selection = *selection, instruction] {
        return command::apply_voice_edit(settings, *edit_llm, folder, selection, instruction);
      });
  const auto cancelled = [&] {
    // Any difference counts as a cancel: with operation id 7, a counter of 8 ends the wait.
    return in.audio_manager->cancel_generation.load(std::memory_order_acquire) != in.operation_id;
  };
  // An empty optional means cancelled and ends quietly; a Result holding an error means the edit
  // failed, which the user is told.
  std::optional<fw::Result<std::string>> edited = await_unless_cancelled(pending, cancelled);
  if (!edited) return leave();
  fw::log::debug(kLog, "Voice edit: {} chars in, instruction '{}', {}", text::to_u32(*selection).size(), "[REDACTED]",
                 format_duration(Clock::now() - edit_started));
  if (!*edited) {
    fw::log::warn(kLog, "Voice edit not applied: {}", edited->error());
    show_command_notification(app, voice_edit_failure_kind(edited->error()));
    return leave();
  }
  // Compared without outer whitespace, so an answer that only adds a final newline counts as
  // unchanged.
  if (trimmed(edited->value()) == trimmed(*selection)) {
    show_command_notification(app, "unchanged");
    return leave();
  }
  // Counted before the paste is handed over, so the edit is on record once its text arrives.
  if (auto manager = app.try_state<TivokManager>())
    manager->track_event("first_voice_edit", "first_voice_edit", std::nullopt);
  // The edit is moved out here, so nothing after this may read it.
  app.run_on_main_thread([&app, text = std::move(edited->value()), audio = in.audio_manager,
                          operation = in.operation_id]() mutable {
    paste_voice_edit(app, std::move(text), audio, operation);
  });
}

}  // namespace tivok
