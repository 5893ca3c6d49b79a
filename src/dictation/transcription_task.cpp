/*
 * Carries a dictation from the stopped recorder to pasted text, a history entry and statistics.
 * spawn_transcription_task runs run_transcription_task on the runtime; that stops the recorder,
 * writes the WAV file beside the model run, post-processes the text, hands a PasteJob to the main
 * thread and waits for its outcome before storing anything of a successful dictation. A cancel is
 * seen by comparing the recorder's generation with the task's operation, and the check is repeated
 * after the long steps. Early exits hide the overlay and set the tray to idle; after the hand-over
 * that is left to the paste.
 */
#include "dictation/transcription_task.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>

#include "utils/dictation_threads.h"
#include "audio_toolkit/audio/utils.h"
#include "base/log.h"
#include "base/thread_pool.h"
#include "dictation/paste_result.h"
#include "dictation/cancellation_watch.h"
#include "dictation/caret_context.h"
#include "dictation/dictation_stats.h"
#include "dictation/voice_edit_branch.h"
#include "formatter/smartcap.h"
#include "fw/app.h"
#include "log_target.h"
#include "logging.h"
#include "managers/audio/recording_manager.h"
#include "managers/history/entry_apps.h"
#include "managers/history/history_manager.h"
#include "managers/transcription/transcript_cleanup.h"
#include "managers/transcription/transcription_manager.h"
#include "notify/notify.h"
#include "overlay/recording_overlay.h"
#include "postprocess/post_process.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "tivok/manager.h"
#include "tivok/recovery.h"
#include "tray/tray.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("actions");
using Clock = std::chrono::steady_clock;

std::string since(Clock::time_point start) { return format_duration(Clock::now() - start); }

// Runs the WAV save off the task's thread; an exception in it stands for a panicked job.
std::future<fw::Result<void>> start_wav_save(std::string path, std::vector<float> samples) {
  // The future owns the job: an exception from the save is rethrown by get(), and destroying the
  // future unread blocks until the write has ended.
  return std::async(std::launch::async, [path = std::move(path), samples = std::move(samples)] {
    return save_wav_file(path, samples);
  });
}

}  // namespace

std::string recording_file_name(int64_t unix_seconds) { return "kelvo-" + std::to_string(unix_seconds) + ".wav"; }

// Names have a resolution of one second, so a second recording within it gets a suffix:
// "kelvo-1700000000.wav", then "kelvo-1700000000-1.wav", then "-2". The name is only probed, not
// reserved.
std::string free_recording_file_name(const std::filesystem::path& folder, int64_t unix_seconds) {
  std::string name = recording_file_name(unix_seconds);
  std::error_code ec;
  // With the error_code overload a failed probe does not throw but counts as "does not exist",
  // which ends the loop.
  for (int n = 1; std::filesystem::exists(folder / name, ec); ++n)
    name = "kelvo-" + std::to_string(unix_seconds) + "-" + std::to_string(n) + ".wav";
  return name;
}

// Reads the file back and compares its frames with the samples handed to the writer: 32000 data
// bytes at a block align of 2 are 16000 frames. A short write is thus caught before the recording
// counts as saved.
fw::Result<void> verify_wav_file(const std::string& path, size_t expected) {
  FW_TRY_ASSIGN(std::vector<uint8_t> bytes, read_file_bytes(path));
  FW_TRY_ASSIGN(WavInfo info, parse_wav(bytes));
  // A header with a block align of 0 would otherwise divide by zero.
  const size_t frame = info.block_align ? info.block_align : 1;
  const size_t got = info.data_bytes / frame;
  if (got != expected) return fw::err("WAV sample count mismatch: expected {}, got {}", expected, got);
  return {};
}

// No samples at all is silence whatever the peak. Otherwise the peak must stay under 0.002 for at
// least 0.7 s: at 16000 Hz, 16000 quiet samples (1.0 s) are silent, while 8000 (0.5 s) are too few
// to tell. A sample rate of 0 gives false, because no duration can be computed.
bool microphone_was_silent(uint64_t captured, uint32_t sample_rate, float peak) {
  if (captured == 0) return true;
  return peak < 0.002f && sample_rate != 0 &&
         static_cast<float>(captured) / static_cast<float>(sample_rate) >= 0.7f;
}

void emit_mic_silent(fw::App& app) { app.emit("mic-silent", nullptr); }

void emit_transcription_error(fw::App& app, const std::string& message) { app.emit("transcription-error", message); }

// The error arrives as text, so the code is recognised by the system's own message for it. An
// error that does not contain that message is reported as an ordinary failed save.
bool is_disk_full_error(const std::string& error) {
  for (int e : {ENOSPC, EDQUOT, EFBIG})
    if (error.find(std::strerror(e)) != std::string::npos) return true;
  return false;
}

void tell_recording_not_saved(fw::App& app, const std::string& error) {
  const bool full = is_disk_full_error(error);
  app.emit("recording-not-saved", nlohmann::ordered_json{{"disk_full", full}, {"detail", error}});
  // The main window may well be hidden: the desktop tells the user too.
  show_notification(app, full ? "notify.recording.diskFull" : "notify.recording.notSaved");
}

// The live preview's final text, cleaned, when one ran and has text; an error when it did not
// answer in time; none for a batch run.
static std::optional<fw::Result<std::string>> live_transcript(TranscriptionManager& tm, fw::App& app) {
  // The sender is taken out of the manager, so the stream is finished once. The caller answers an
  // empty return with a batch run over the same samples, but takes an error as the final outcome,
  // without a second attempt.
  auto sender = tm.take_stream_sender();
  if (!sender) return std::nullopt;
  auto reply = std::make_shared<LiveReply>();
  auto answer = reply->get_future();
  if (!sender->send(StreamMessage::finish(std::move(reply)))) return std::nullopt;
  constexpr auto kLiveDeadline = std::chrono::seconds(30);
  if (answer.wait_for(kLiveDeadline) != std::future_status::ready) {
    tm.stream_active = false;
    return fw::Result<std::string>(fw::err("Timed out waiting {} for live transcription to finalize", "30s"));
  }
  std::optional<LiveTranscript> got;
  try {
    got = answer.get();
  } catch (const std::future_error&) {  // the worker ended without answering
    return std::nullopt;
  }
  if (!got) return std::nullopt;
  const AppSettings settings = load_settings_without_keys(app);
  std::string text = clean_transcript(got->text, settings, false, got->language_source, got->languages);
  tm.maybe_unload_immediately("streaming transcription");
  // A preview that heard nothing but whitespace falls back to the batch run too.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return fw::Result<std::string>(std::move(text));
}

void run_transcription_task(TranscriptionTaskInput in, TranscriptionSessionGuard guard) {
  TranscriptionSessionGuard session = std::move(guard);
  fw::App& app = *in.app;
  AudioRecordingManager& audio = *in.audio_manager;
  TranscriptionManager& tm = *in.transcription_manager;
  // Equality is the test, so a cancel that came at any time after the operation began is still
  // seen at the next check.
  const auto cancelled = [&] { return audio.cancel_generation.load(std::memory_order_acquire) != in.operation_id; };
  const auto leave = [&] {
    hide_recording_overlay(app);
    set_tray_state(app, TrayIconState::Idle);
  };
  // Used on the exits before the model gets the samples: the manager's side of the dictation has
  // to be ended as well. Later exits use `leave` alone.
  const auto leave_cancelling = [&] {
    tm.cancel_dictation();
    leave();
  };

  fw::log::debug(kLog, "Starting async transcription task for binding: {}", in.binding_id);
  StageTimes& stages = in.stages;
  stages.task_started = Clock::now();
  const auto stop_started = Clock::now();
  auto samples = audio.stop_recording(in.binding_id, in.operation_id);
  stages.recorder_stopped = Clock::now();
  if (!samples) {
    fw::log::debug(kLog, "No samples retrieved from recording stop");
    return leave_cancelling();
  }
  fw::log::debug(kLog, "Recording stopped and samples retrieved in {}, sample count: {}", since(stop_started),
                 samples->size());
  if (cancelled()) {
    fw::log::debug(kLog, "Transcription operation cancelled after recording stop");
    return leave_cancelling();
  }
  if (samples->empty()) {
    const CaptureStats stats = audio.capture_stats().value_or(CaptureStats{});
    fw::log::debug(kLog, "Recording produced no audio samples; skipping persistence");
    leave_cancelling();
    // Said where the user looks: the overlay, after its hide, and the main window.
    if (microphone_was_silent(stats.sample_count, stats.sample_rate, stats.peak)) {
      emit_mic_silent(app);
      show_overlay_notice(app, "micSilent");
    }
    return;
  }

  // The WAV file is written while the model runs.
  const int64_t stopped_at = static_cast<int64_t>(std::time(nullptr));
  const std::string file_name = in.history_manager
                                    ? free_recording_file_name(in.history_manager->recordings_dir(), stopped_at)
                                    : recording_file_name(stopped_at);
  std::optional<std::future<fw::Result<void>>> wav_job;
  std::string wav_path;
  // Counted now because the samples may be moved into the model below; the WAV check and the
  // statistics both need the number afterwards.
  const size_t saved_samples = samples->size();
  if (in.history_manager) {
    wav_path = (in.history_manager->recordings_dir() / file_name).string();
    // The job gets its own copy of the samples, since the model run may take the originals while
    // the file is still being written.
    wav_job = start_wav_save(wav_path, *samples);
  }
  const auto transcription_started = Clock::now();
  std::optional<fw::Result<std::string>> live = live_transcript(tm, app);
  fw::Result<std::string> outcome = live ? std::move(*live) : tm.transcribe(std::move(*samples), TranscriptionManager::RunKind::Dictation);
  stages.model_done = Clock::now();

  bool wav_saved = false;
  std::optional<std::string> wav_error;  // why a recording that was written is not on disk
  if (wav_job) {
    try {
      // Waiting here, before the next cancel check, means that no later step meets a half-written
      // file.
      if (auto saved = wav_job->get(); !saved) {
        fw::log::error(kLog, "Failed to save WAV file: {}", saved.error());
        wav_error = saved.error();
      } else if (auto checked = verify_wav_file(wav_path, saved_samples); !checked) {
        fw::log::error(kLog, "WAV verification failed: {}", checked.error());
        wav_error = checked.error();
      } else {
        wav_saved = true;
      }
    } catch (const std::exception& e) {
      fw::log::error(kLog, "WAV save task panicked: {}", e.what());
      wav_error = e.what();
    }
  }
  if (wav_error) tell_recording_not_saved(app, *wav_error);
  const auto data_dir = in.history_manager ? in.history_manager->recordings_dir().parent_path() : std::filesystem::path();
  stages.wav_done = Clock::now();

  // A cancel from here on to the paste leaves without a history entry and without clearing the
  // recovery journal.
  if (cancelled()) {
    fw::log::debug(kLog, "Transcription operation cancelled before output handling");
    return leave();
  }
  if (!outcome) {
    if (cancelled()) {
      fw::log::debug(kLog, "Transcription operation cancelled after transcription error");
      return leave();
    }
    fw::log::error(kLog, "Transcription failed: {}", outcome.error());
    report_error(app, "transcription_failed");
    emit_transcription_error(app, outcome.error());
    // A failed transcription still gets an entry, with empty text, so that its recording stays
    // reachable from the history. The journal is cleared only once that entry is stored.
    if (wav_saved) {
      if (auto entry = in.history_manager->save_transcription(file_name, "", in.post_process, std::nullopt, std::nullopt);
          !entry)
        fw::log::error(kLog, "Failed to save failed history entry: {}", entry.error());
      else
        recovery::clear_inflight(data_dir);
    }
    return leave();
  }

  const std::string transcription = std::move(outcome.value());
  fw::log::debug(kLog, "Transcription completed in {}: '{}'", since(transcription_started), dictation_text(transcription));
  // The voice edit takes over completely: the post-processing, storing and pasting below do not
  // run for it.
  if (in.voice_edit) {
    return run_voice_edit_branch(VoiceEditInput{&app, transcription, file_name, wav_saved, in.live_overlay,
                                                in.operation_id, in.audio_manager, in.history_manager});
  }
  if (in.post_process) {
    if (in.live_overlay)
      app.emit("stream-phase-event", nlohmann::json{{"phase", "working"}, {"kind", "polishing"}});
    else
      dispatch_overlay_show(app, "processing");
  }
  const std::optional<std::string> target =
      in.frontmost_app ? std::optional<std::string>(in.frontmost_app->bundle_id) : std::nullopt;
  std::future<PostProcessOutput> processing =
      post_process_transcript(app, transcription, target, in.post_process, in.raw);
  std::optional<PostProcessOutput> processed = await_unless_cancelled(processing, cancelled);
  if (!processed) {
    fw::log::debug(kLog, "Transcription operation cancelled during output handling");
    return leave();
  }
  PostProcessOutput& output = *processed;
  stages.post_processed = Clock::now();
  if (cancelled()) {
    fw::log::debug(kLog, "Transcription operation cancelled before paste");
    return leave();
  }
  // What the dictation leaves on disk is written once its text is pasted: the recovery journal
  // keeps the recording until its entry is stored, so a kill in between loses nothing of it.
  const auto store = [&] {
    // Both wav_saved and wav_error are set only when a WAV job was started, which needs a history
    // manager; the pointer is therefore not null in either branch. Without a manager nothing is
    // stored.
    if (wav_saved) {
      auto entry = in.history_manager->save_transcription(file_name, transcription, in.post_process,
                                                          output.post_processed_text, output.post_process_prompt);
      if (!entry) {
        fw::log::error(kLog, "Failed to save history entry: {}", entry.error());
      } else {
        recovery::clear_inflight(data_dir);
        if (in.frontmost_app) record_entry_app(data_dir, entry->id, in.frontmost_app->name);
      }
    } else if (wav_error) {
      // The text is kept without its audio (an entry without a file name); the recovery journal
      // stays, so that its audio can still come back at the next start.
      auto entry = in.history_manager->save_transcription("", transcription, in.post_process,
                                                          output.post_processed_text, output.post_process_prompt);
      if (!entry) {
        fw::log::error(kLog, "Failed to save history entry without its recording: {}", entry.error());
      } else {
        fw::log::info(kLog, "History entry {} kept without its recording", entry->id);
        if (in.frontmost_app) record_entry_app(data_dir, entry->id, in.frontmost_app->name);
      }
    }
  };
  // Nothing to paste: the transcription still goes into the history, but no statistics are
  // recorded.
  if (output.text.empty()) {
    store();
    return leave();
  }
  // Kept before the move and the capitalisation below, as the statistics are taken from the
  // uncapitalised text.
  const std::string final_text = output.text;

  const auto paste_started = Clock::now();
  const AppSettings settings = load_settings_without_keys(app);
  PasteJob job;
  job.app = &app;
  job.text = std::move(output.text);
  // Raw dictations and snippets are pasted exactly as they came, whatever the setting says.
  if (!in.raw && !output.from_snippet && settings.smart_capitalization) {
    AccessibilityCaretContext caret(app);
    job.text = smartcap::apply_smart_capitalization(job.text, caret);
  }
  job.html = std::move(output.html);
  job.language_tag = language_tag_for(job.text, settings);
  job.paste_started = paste_started;
  job.audio_manager = in.audio_manager;
  job.operation_id = in.operation_id;
  // The job carries its own copy of the stages from here on; the complete set comes back through
  // the outcome.
  job.stages = stages;
  job.stages.paste_queued = Clock::now();
  auto answer = std::make_shared<PasteOutcome>();
  // Only the job holds the reply, while this thread keeps `answer`. If the main loop drops the job
  // without running it, the reply's destructor still ends the wait.
  job.reply = std::make_shared<PasteReply>(answer);
  app.run_on_main_thread([job = std::move(job)]() mutable { paste_transcript_on_main_thread(std::move(job)); });
  fw::log::debug(kLog, "Paste handed to the main thread");

  // A cancel makes the paste answer at once; the wait ends without it only when the main loop
  // has stopped (quitting cancels the dictation first).
  std::optional<StageTimes> pasted = answer->wait_unless(cancelled);
  // The entry and the statistics follow whether or not the paste succeeded, so a failed paste does
  // not lose the text; only the stage line needs a successful one.
  store();
  if (pasted) pasted->history_done = Clock::now();
  record_dictation_statistics(app, final_text, saved_samples, in.frontmost_app);
  if (pasted) {
    pasted->statistics_done = Clock::now();
    fw::log::debug(kLog, "Dictation stages after the release: {}", pasted->line());
  }
}

void spawn_transcription_task(TranscriptionTaskInput input, TranscriptionSessionGuard guard) {
  // Copies of the closure share one input and one guard through this pointer.
  auto shared = std::make_shared<std::pair<TranscriptionTaskInput, TranscriptionSessionGuard>>(std::move(input),
                                                                                              std::move(guard));
  // Counted until the task, its session guard included, is over: quitting waits for it.
  fw::runtime().spawn([shared, mark = std::make_shared<DictationThreadMark>()]() mutable {
    // The guard is moved into the call and is gone when it returns. Only then is the mark dropped,
    // so quitting cannot go on while the session is still held.
    run_transcription_task(std::move(shared->first), std::move(shared->second));
    mark.reset();
  });
}

}  // namespace tivok
