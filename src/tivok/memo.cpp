/*
 * Runs the one voice memo as a phase machine guarded by the mutex of MEMO_STATE(). start_memo
 * claims the TRANSCRIBE_BUSY flag, opens the live channel, starts the recorder and spawns the live
 * transcriber and a watchdog. stop_memo moves the phase to Transcribing, collects the samples,
 * keeps a WAV copy and hands the rest to a worker thread. A failed memo can be retried from that
 * copy, and a done one is emptied by take_memo_result. The detached threads hold `app` by
 * reference, so it must outlive them.
 */
#include "tivok/memo.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/private_dirs.h"
#include "utils/dictation_threads.h"
#include "audio_toolkit/audio/audio_recorder.h"
#include "audio_toolkit/audio/utils.h"
#include "base/log.h"
#include "fw/app.h"
#include "log_target.h"
#include "managers/audio/recording_manager.h"
#include "managers/model/model_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "settings/data_dir.h"
#include "settings/store.h"
#include "shell/main_window.h"
#include "tivok/files/diarize.h"
#include "tivok/memo_live_sink.h"
#include "tivok/memo_state.h"
#include "tivok/memo_transcribe.h"
#include "tray/tray.h"

namespace tivok::memo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kLog = TIVOK_LOG_TARGET("memo");

// Fractions are cut, so 59.9 seconds give 59; without a start time the answer is 0.
uint32_t whole_secs_since(const std::optional<Clock::time_point>& at) {
  if (!at) return 0;
  const auto now = Clock::now();
  if (now < *at) return 0;
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *at).count());
}

// The error_code overload reports a failure instead of throwing it, and the code is ignored, so a
// file already gone does no harm.
void delete_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Under the memo lock: forget the kept safety copy and delete its file.
void drop_kept_audio(MemoState& m) {
  if (!m.kept_audio) return;
  delete_quietly(*m.kept_audio);
  m.kept_audio.reset();
}

// Under the memo lock: a recording ended without its transcript.
void back_to_idle(MemoState& m) {
  // Closing the channel first tells the live transcriber to end before its handle is dropped.
  clear_live_sink();
  m.live_worker.reset();
  files::TRANSCRIBE_BUSY().store(false, std::memory_order_release);
  m.phase = MemoPhase::Idle;
  m.started_at.reset();
  m.live_texts.clear();
}

bool model_ready_or_loading(fw::App& app, TranscriptionManager& tm) {
  {
    // The engine lock is held only for this check. A non-zero `engine_holder` counts as a model
    // being there even while the slot is empty.
    auto lock = tm.lock_engine();
    if (tm.engine_slot().has_value() || tm.engine_holder.load() != 0) return true;
  }
  if (tm.is_loading_now()) return true;
  auto models = app.try_state<ModelManager>();
  return models && resolve_model_path(*models, load_settings(app).selected_model).ok();
}

// The safety copy of the recording, or nothing when it could not be written.
std::optional<fs::path> keep_safety_copy(const std::vector<float>& samples) {
  auto data = app_data_dir();
  if (!data) return std::nullopt;
  const fs::path folder = *data / kFolder;
  if (!fw::create_private_dirs(folder)) return std::nullopt;
  const fs::path file = folder / safety_copy_name(std::time(nullptr));
  if (auto r = save_wav_file(file.string(), samples); !r) {
    fw::log::warn(kLog, "Could not keep a safety copy of the memo: {}", r.error());
    return std::nullopt;
  }
  return file;
}

}  // namespace

std::string safety_copy_name(std::time_t when) {
  std::tm local{};
  // localtime_r fills the caller's struct rather than a shared one, so threads do not overwrite
  // each other's result. The text takes 15 characters and a NUL, well within `buf`.
  localtime_r(&when, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return fmt::format("memo-{}.wav", buf);
}

fw::Result<void> start_memo(fw::App& app, std::optional<uint32_t> speakers) {
  const bool diarize = speakers && *speakers != 0;
  if (diarize && !files::models_installed(app)) return fw::err("no-speaker-models");
  auto audio = app.try_state<AudioRecordingManager>();
  if (audio && audio->recording_active.load(std::memory_order_acquire)) return fw::err("busy-dictating");
  auto& cell = MEMO_STATE();
  {
    std::lock_guard lock(cell.mu);
    if (cell.state.phase == MemoPhase::Recording || cell.state.phase == MemoPhase::Transcribing)
      return fw::err("busy");
  }
  // The exchange tests and claims the flag in one atomic step, so two starts cannot both pass.
  // From here on every refusal has to call release(), or later memos would be refused as busy.
  if (files::TRANSCRIBE_BUSY().exchange(true)) return fw::err("busy");
  auto release = [] { files::TRANSCRIBE_BUSY().store(false, std::memory_order_release); };

  auto tm = app.try_state<TranscriptionManager>();
  if (!tm || !model_ready_or_loading(app, *tm)) {
    release();
    return fw::err("no-model");
  }
  tm->initiate_model_load();

  uint64_t count = 0;
  {
    std::lock_guard lock(cell.mu);
    // The number tells this memo from earlier ones: a watchdog of memo 1 that wakes after memo 2
    // began sees 2 instead of 1 and ends.
    count = ++cell.state.start_count;
  }
  auto channel = std::make_shared<SampleChannel>();
  // Installed before the recorder starts so that the first blocks are not lost; they wait in the
  // channel until the live transcriber is spawned.
  install_live_sink(channel);

  auto started = audio ? audio->try_start_recording(kBindingId, VadMode::Off, false)
                       : fw::Result<StartedRecording>(fw::err("Recorder not available"));
  if (!started) {
    clear_live_sink();
    release();
    return fw::err(is_microphone_permission_error(started.error()) ? "mic-denied" : "mic-failed");
  }
  // The memo takes its audio from the live feed and the stop; the recording's ready notice is not
  // needed (its channel never blocks the sender).

  LiveWorker live = spawn_live_transcriber(channel, app, count);
  {
    std::lock_guard lock(cell.mu);
    MemoState& m = cell.state;
    m.phase = MemoPhase::Recording;
    m.started_at = Clock::now();
    m.secs = 0;
    m.hit_limit = false;
    m.result.reset();
    m.error.reset();
    m.live_texts.clear();
    m.diarize = diarize;
    m.speakers = diarize ? *speakers : 0;
    m.live_worker = std::move(live);
    // The previous copy goes only once the new recording runs, so a refused start leaves a failed
    // memo open to retry_memo.
    drop_kept_audio(m);
  }
  set_tray_state(app, TrayIconState::Recording);
  std::thread([&app, count, mark = std::make_shared<DictationThreadMark>()] { watchdog(app, count, kLimitSecs); })
      .detach();
  return fw::ok();
}

void stop_memo(fw::App& app) {
  auto& cell = MEMO_STATE();
  uint32_t secs = 0;
  {
    std::lock_guard lock(cell.mu);
    // Checking and changing the phase under one lock lets a single caller through: if the user and
    // the watchdog both stop the memo, the second finds Transcribing and returns.
    if (cell.state.phase != MemoPhase::Recording) return;
    cell.state.secs = secs = whole_secs_since(cell.state.started_at);
    cell.state.phase = MemoPhase::Transcribing;
  }
  std::optional<std::vector<float>> samples;
  if (auto audio = app.try_state<AudioRecordingManager>())
    samples = audio->stop_recording(kBindingId, audio->cancel_generation.load(std::memory_order_acquire));
  // Cleared after the recorder has stopped, so blocks delivered up to the stop still reach the
  // live transcriber.
  clear_live_sink();
  std::optional<LiveWorker> live;
  {
    std::lock_guard lock(cell.mu);
    live = std::move(cell.state.live_worker);
    // A moved-from optional still holds a value, so it needs the reset to read as empty.
    cell.state.live_worker.reset();
  }
  set_tray_state(app, TrayIconState::Idle);
  if (!samples || samples->empty()) {
    // set_failed also releases the busy flag claimed by start_memo.
    set_failed("empty", false);
    return;
  }
  fw::log::info(kLog, "Voice memo of {}s captured; finishing the transcript", secs);
  // A copy that could not be written does not stop the transcript; it only leaves retry_memo
  // nothing to work from.
  if (auto copy = keep_safety_copy(*samples)) {
    std::lock_guard lock(cell.mu);
    cell.state.kept_audio = *copy;
  }
  std::thread([&app, samples = std::move(*samples), live = std::move(live),
               mark = std::make_shared<DictationThreadMark>()]() mutable {
    worker_thread(app, std::move(samples), std::move(live));
  }).detach();
}

void cancel_memo(fw::App& app) {
  auto& cell = MEMO_STATE();
  {
    // The lock stays held from the phase check to Idle, so stop_memo cannot take over the
    // recording in between.
    std::lock_guard lock(cell.mu);
    if (cell.state.phase != MemoPhase::Recording) return;
    if (auto audio = app.try_state<AudioRecordingManager>()) audio->cancel_recording();
    back_to_idle(cell.state);
  }
  set_tray_state(app, TrayIconState::Idle);
}

fw::Result<void> retry_memo(fw::App& app) {
  auto& cell = MEMO_STATE();
  fs::path copy;
  {
    std::lock_guard lock(cell.mu);
    if (cell.state.phase != MemoPhase::Failed || !cell.state.kept_audio) return fw::err("nothing-to-retry");
    // Claimed before the phase changes, so a "busy" refusal leaves the memo failed with its error
    // and copy intact.
    if (files::TRANSCRIBE_BUSY().exchange(true)) return fw::err("busy");
    cell.state.phase = MemoPhase::Transcribing;
    cell.state.error.reset();
    copy = *cell.state.kept_audio;
  }
  auto samples = read_wav_file(copy.string());
  if (!samples) {
    // Keeps the copy, so another retry remains possible. The call sits outside the block above
    // because set_failed takes the memo lock itself.
    set_failed(samples.error(), true);
    return fw::err("{}", samples.error());
  }
  std::thread([&app, samples = std::move(*samples), mark = std::make_shared<DictationThreadMark>()] {
    run_worker(app, samples, std::nullopt);
  }).detach();
  return fw::ok();
}

nlohmann::ordered_json memo_status(fw::App& app) {
  auto audio = app.try_state<AudioRecordingManager>();
  const bool recorder_on = audio && audio->recording_active.load(std::memory_order_acquire);
  auto& cell = MEMO_STATE();
  std::lock_guard lock(cell.mu);
  MemoState& m = cell.state;
  // Asking for the status is what notices a recording that ended elsewhere; the repair also frees
  // the busy flag.
  if (m.phase == MemoPhase::Recording && !recorder_on) back_to_idle(m);
  const uint32_t secs = m.phase == MemoPhase::Recording ? whole_secs_since(m.started_at) : m.secs;
  nlohmann::ordered_json out;
  out["phase"] = to_string(m.phase);
  out["secs"] = secs;
  out["limit_secs"] = kLimitSecs;
  out["hit_limit"] = m.hit_limit;
  out["live_count"] = m.live_texts.size();
  out["error"] = m.error ? nlohmann::ordered_json(*m.error) : nlohmann::ordered_json(nullptr);
  return out;
}

std::vector<std::string> memo_text(uint32_t from) {
  auto& cell = MEMO_STATE();
  std::lock_guard lock(cell.mu);
  const auto& texts = cell.state.live_texts;
  // With 5 texts, `from` 3 gives the last two and 5 or more gives none; the check also keeps
  // begin() + from inside the list.
  if (from >= texts.size()) return {};
  return {texts.begin() + from, texts.end()};
}

std::vector<files::Segment> take_memo_result() {
  auto& cell = MEMO_STATE();
  std::lock_guard lock(cell.mu);
  MemoState& m = cell.state;
  if (m.phase != MemoPhase::Done) return {};
  m.hit_limit = false;
  m.phase = MemoPhase::Idle;
  m.live_texts.clear();
  // The result is moved out in the same locked step that sets Idle, so a second call gets an empty
  // list.
  std::vector<files::Segment> out = m.result ? std::move(*m.result) : std::vector<files::Segment>{};
  m.result.reset();
  return out;
}

void dismiss_memo() {
  auto& cell = MEMO_STATE();
  std::lock_guard lock(cell.mu);
  MemoState& m = cell.state;
  if (m.phase != MemoPhase::Done && m.phase != MemoPhase::Failed) return;
  drop_kept_audio(m);
  m.phase = MemoPhase::Idle;
  m.result.reset();
  m.error.reset();
  m.hit_limit = false;
  m.live_texts.clear();
}

void toggle_memo(fw::App& app) {
  if (is_recording()) {
    stop_memo(app);
  } else if (auto r = start_memo(app, std::nullopt); !r) {
    // A refused start is only logged; the window still opens on the files section.
    fw::log::warn(kLog, "Voice memo did not start: {}", r.error());
  }
  app.run_on_main_thread([&app] { show_main_window(app); });
  app.emit("open-section", "files");
  refresh_tray(app);
}

// Call it without the memo lock, which it takes itself. Error and phase change together, so a
// reader never sees Failed without its text.
void set_failed(const std::string& text, bool keep) {
  files::TRANSCRIBE_BUSY().store(false, std::memory_order_release);
  auto& cell = MEMO_STATE();
  std::lock_guard lock(cell.mu);
  if (!keep) drop_kept_audio(cell.state);
  cell.state.error = text;
  cell.state.phase = MemoPhase::Failed;
}

// Polls once a second and holds the lock neither while sleeping nor during stop_memo, which needs
// it. With a limit of 10800, an elapsed 10799 goes round again and 10800 stops the memo.
void watchdog(fw::App& app, uint64_t count, uint32_t limit) {
  auto& cell = MEMO_STATE();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    uint32_t elapsed = 0;
    {
      std::lock_guard lock(cell.mu);
      if (cell.state.start_count != count || cell.state.phase != MemoPhase::Recording) return;
      elapsed = whole_secs_since(cell.state.started_at);
    }
    if (elapsed < limit) continue;
    {
      std::lock_guard lock(cell.mu);
      cell.state.hit_limit = true;
    }
    stop_memo(app);
    return;
  }
}

}  // namespace tivok::memo
