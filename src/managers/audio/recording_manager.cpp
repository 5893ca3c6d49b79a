/*
 * Opens and closes the microphone stream, runs one recording at a time on it and mutes the system
 * output meanwhile. A recording moves from Idle to Recording, through Stopping on a normal stop,
 * and back to Idle; a cancel skips Stopping. The stream is opened on demand or kept open, and one
 * recorder object outlives its openings. Where locks nest, state_mu_ comes first, then stream_mu_,
 * recorder_mu_ and capturing_mu_; new code has to keep that order. Two counters tell waiting work
 * that it is outdated: idle_close_generation_ for the close timer, cancel_generation for a stop in
 * progress.
 */
#include "managers/audio/recording_manager.h"

#include <fmt/format.h>

#include <thread>

#include "fw/app.h"
#include "base/log.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "tivok/manager.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("managers::audio");
using Clock = std::chrono::steady_clock;
using Kind = RecordingState::Kind;

// The device buffering of a microphone kept open between recordings: blocks of about 25 ms, a
// fortieth of the wake-ups of the device's low latency. The pre-roll holds the press, so a
// recording on it starts with what was said at the press all the same.
constexpr double kAlwaysOnLatency = 0.1;

// Six decimals without trailing zeros: 12.5 gives "12.500000", then "12.5". The point stops the
// loop, so 100 becomes "100." and then "100", never "1".
std::string trim_number(double v) {
  std::string s = fmt::format("{:.6f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

// 1 to 15999 samples are filled with silence up to 20000, while 16000 stay 16000. An empty
// recording stays empty, so that a caller can still tell that nothing was captured.
void pad_short_recording(std::vector<float>& samples) {
  if (!samples.empty() && samples.size() < 16000) samples.resize(20000, 0.0f);
}

// The largest unit that gives at least 1 is used: 1500000 ns becomes "1.5ms", 999 ns stays
// "999ns".
std::string format_duration(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  if (ns >= 1e9) return trim_number(ns / 1e9) + "s";
  if (ns >= 1e6) return trim_number(ns / 1e6) + "ms";
  if (ns >= 1e3) return trim_number(ns / 1e3) + "µs";
  return trim_number(ns) + "ns";
}

AudioRecordingManager::AudioRecordingManager(fw::App& app, AudioManagerOptions options, MicrophoneMode mode)
    : app_(app), options_(std::move(options)), mode_(mode) {}

// The manager has to be owned by a shared_ptr, since schedule_idle_close calls weak_from_this. A
// microphone that fails to open is only logged: the manager is returned all the same, and the next
// recording tries again.
std::shared_ptr<AudioRecordingManager> AudioRecordingManager::create(fw::App& app, AudioManagerOptions options) {
  const AppSettings settings = load_settings_without_keys(app);
  const MicrophoneMode mode = settings.always_on_microphone ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand;
  std::shared_ptr<AudioRecordingManager> m(new AudioRecordingManager(app, std::move(options), mode));
  if (mode == MicrophoneMode::AlwaysOn) {
    if (auto r = m->start_microphone_stream(); !r.ok())
      fw::log::error(kTarget, "Failed to open microphone stream: {}", r.error());
  }
  return m;
}

// --- stream ---------------------------------------------------------------------------------

fw::Result<void> AudioRecordingManager::start_microphone_stream() {
  std::lock_guard stream(stream_mu_);
  return start_stream_locked();
}

// Needs stream_mu_ held by the caller. A stream that is open and alive is left as it is, so
// repeated calls do no harm; one whose recorder has died is torn down first and opened anew.
fw::Result<void> AudioRecordingManager::start_stream_locked() {
  if (stream_open_) {
    bool dead = false;
    {
      std::lock_guard rec(recorder_mu_);
      dead = recorder_ && recorder_->is_dead();
    }
    if (!dead) {
      fw::log::trace(kTarget, "Microphone stream already active");
      return fw::ok();
    }
    fw::log::warn(kTarget, "Microphone stream is no longer running (device disconnected?); reopening");
    remove_mute_impl(false);
    {
      std::lock_guard rec(recorder_mu_);
      recorder_->close();
      std::lock_guard cap(capturing_mu_);
      capturing_ = false;
    }
    stream_open_ = false;
    // The cached device may be the one that vanished, so the reopening has to enumerate again.
    clear_device_cache();
  }

  const auto started = Clock::now();
  remove_mute_impl(false);
  const AppSettings settings = load_settings_without_keys(app_);

  auto t = Clock::now();
  ResolvedInputDevice resolved = resolve_input_device(settings);
  const auto resolve_time = Clock::now() - t;

  t = Clock::now();
  // Runs before recorder_mu_ is taken below, because ensure_vad takes that lock itself. After it
  // succeeds recorder_ is set.
  FW_TRY(ensure_vad());
  const auto vad_time = Clock::now() - t;

  double latency = 0;
  {
    std::lock_guard lock(mode_mu_);
    if (mode_ == MicrophoneMode::AlwaysOn) latency = kAlwaysOnLatency;
  }
  {
    std::lock_guard rec(recorder_mu_);
    t = Clock::now();
    OpenResult opened = recorder_->open(resolved.device, latency);
    if (!opened.ok()) {
      // The first attempt may have used a cached device that no longer exists. With the cache
      // cleared, the second resolution enumerates, and its result also decides whether a missing
      // name is reported below.
      fw::log::warn(kTarget, "Recorder open failed ({}); re-resolving device and retrying once", opened.error);
      clear_device_cache();
      resolved = resolve_input_device(settings);
      opened = recorder_->open(resolved.device, latency);
      if (!opened.ok()) return fw::err("Failed to open recorder: {}", opened.error);
    }
    fw::log::debug(kTarget, "mic stream breakdown: device_resolve={} vad_ensure={} open={}",
                   format_duration(resolve_time), format_duration(vad_time), format_duration(Clock::now() - t));
  }
  // Set only after a successful open: each error return above leaves the stream marked closed.
  stream_open_ = true;

  if (resolved.missing_name) {
    bool cleared = false;
    auto saved = settings_backend(&app_).update([&](AppSettings& s) {
      // Compared again inside the update, so that a microphone chosen in the meantime is not
      // wiped. The event goes out only if this stream really reset the choice.
      if (s.selected_microphone == resolved.missing_name) {
        s.selected_microphone.reset();
        cleared = true;
      }
    });
    if (!saved.ok()) fw::log::warn(kTarget, "Failed to save settings: {}", saved.error());
    if (cleared) app_.emit("settings-changed", {{"setting", "selected_microphone"}, {"value", "Default"}});
  }
  fw::log::info(kTarget, "Microphone stream initialized in {}", format_duration(Clock::now() - started));
  return fw::ok();
}

void AudioRecordingManager::stop_microphone_stream() {
  std::lock_guard stream(stream_mu_);
  stop_stream_locked();
}

// Needs stream_mu_ held by the caller. The output is unmuted first, then a running capture is
// ended and its samples dropped, then the device is closed. The recorder itself stays for the next
// opening.
void AudioRecordingManager::stop_stream_locked() {
  if (!stream_open_) return;
  remove_mute_impl(false);
  {
    std::lock_guard rec(recorder_mu_);
    if (recorder_) {
      bool was_capturing = false;
      {
        std::lock_guard cap(capturing_mu_);
        was_capturing = capturing_;
      }
      if (was_capturing) {
        (void)recorder_->stop(false);
        std::lock_guard cap(capturing_mu_);
        capturing_ = false;
      }
      recorder_->close();
    }
  }
  stream_open_ = false;
  fw::log::debug(kTarget, "Microphone stream stopped");
}

// Builds a recorder without installing it, so that set_vad_backend can swap it in once the old
// stream is down.
fw::Result<std::unique_ptr<AudioRecorder>> AudioRecordingManager::build_for(VadBackend backend,
                                                                           const AppSettings& settings) {
  auto r = build_recorder(backend, options_.recorder_env, settings.selected_channel, options_.live_stream_tap);
  if (!r.ok()) return fw::err("{}", r.error());
  return std::move(*r);
}

// The recorder comes at once; its detector loads in the background, so that the first recording
// captures from its press while the model is still being read.
fw::Result<void> AudioRecordingManager::ensure_vad() {
  std::lock_guard rec(recorder_mu_);
  // An existing recorder is kept whatever the settings now say; set_vad_backend is what replaces
  // it.
  if (recorder_) return fw::ok();
  const AppSettings settings = load_settings_without_keys(app_);
  // The hook lets the loading wait until no recording is just starting. It holds its own copy of
  // the capture_starts_ pointer and not the manager.
  auto r = build_recorder_loading(settings.vad_backend, options_.recorder_env, settings.selected_channel,
                                  options_.live_stream_tap, [starts = capture_starts_] { starts->wait_none(); });
  if (!r.ok()) return fw::err("{}", r.error());
  recorder_ = std::move(*r);
  return fw::ok();
}

void AudioRecordingManager::schedule_idle_close() {
  // The timer remembers its own number: if the counter goes from 4 to 5, it closes the stream only
  // while the counter is still 5. A new recording makes it 6 and the timer does nothing.
  const uint64_t generation = idle_close_generation_.fetch_add(1) + 1;
  // A weak pointer, so that a waiting timer does not keep the manager alive.
  std::weak_ptr<AudioRecordingManager> weak = weak_from_this();
  const auto delay = options_.idle_close_delay;
  std::thread([weak, generation, delay] {
    const auto until = Clock::now() + delay;
    while (Clock::now() < until) std::this_thread::sleep_until(until);
    auto self = weak.lock();
    if (!self) return;
    // Held from the check through the close, so no recording can start in between. As `self` is
    // declared earlier, the lock is released before that reference is dropped.
    std::lock_guard state(self->state_mu_);
    if (self->idle_close_generation_.load(std::memory_order_acquire) != generation ||
        self->state_.kind != Kind::Idle)
      return;
    fw::log::info(kTarget, "Closing idle microphone stream after {}", format_duration(delay));
    self->stop_microphone_stream();
  }).detach();
}

// An always-on stream stays open. On demand, it closes now or, with lazy closing, after the idle
// delay, so that a recording soon after finds it open.
void AudioRecordingManager::close_on_demand() {
  {
    std::lock_guard lock(mode_mu_);
    if (mode_ != MicrophoneMode::OnDemand) return;
  }
  if (load_settings_without_keys(app_).lazy_stream_close) schedule_idle_close();
  else stop_microphone_stream();
}

// --- recording ------------------------------------------------------------------------------

void CaptureStarts::begin() {
  std::lock_guard lock(mu_);
  ++starting_;
}

void CaptureStarts::end() {
  {
    std::lock_guard lock(mu_);
    --starting_;
  }
  // Notified after the lock is released, so a woken waiter does not run straight into it.
  cv_.notify_all();
}

// Starts are counted because they can overlap: with two under way, waiters go on only when both
// have ended. With none it returns at once.
void CaptureStarts::wait_none() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return starting_ == 0; });
}

fw::Result<StartedRecording> AudioRecordingManager::try_start_recording(const std::string& binding_id, VadMode mode,
                                                                        bool journal) {
  // Taken before any lock or device opening, so the recorder gets the time of the request, not the
  // time it became ready.
  const auto requested = Clock::now();
  // Until the stream and the recorder run, with their threads, the detector's load holds off.
  capture_starts_->begin();
  // Ends the start on every return path, failures included. Declared before the locks, it is
  // destroyed after them, so the detector's load resumes with the locks already free.
  struct Started {
    CaptureStarts& starts;
    ~Started() { starts.end(); }
  } started{*capture_starts_};
  std::lock_guard state(state_mu_);
  if (state_.kind != Kind::Idle) return fw::err("Already recording");
  idle_close_generation_.fetch_add(1);
  if (auto r = start_microphone_stream(); !r.ok()) {
    const std::string text = r.error();
    fw::log::error(kTarget, "Failed to open microphone stream: {}", text);
    report_error(app_, "mic_failed");
    return fw::err("{}", text);
  }
  // Taken only now because opening the stream locks recorder_mu_ itself. The lock was free for a
  // moment, so the recorder is checked again.
  std::lock_guard rec(recorder_mu_);
  if (!recorder_) return fw::err("Recorder not available");
  if (!recorder_->is_open()) return fw::err("Failed to start recorder: {}", "Recorder is not open");
  auto ready = recorder_->start(mode, journal, requested);
  if (!ready.ok()) return fw::err("Failed to start recorder: {}", ready.error());
  // Stops and cancels advance the counter too: a session numbered 8 is current only until the
  // counter reaches 9.
  const uint64_t session = session_counter.fetch_add(1) + 1;
  {
    std::lock_guard cap(capturing_mu_);
    capturing_ = true;
  }
  // Changed only once the recorder runs, so a failed start leaves the state Idle.
  state_ = {Kind::Recording, binding_id};
  recording_active.store(true, std::memory_order_release);
  fw::log::debug(kTarget, "Recording requested for binding {}", binding_id);
  return StartedRecording{std::move(*ready), session};
}

// Gives nothing when another binding or no recording is active, or when the stop was cancelled. If
// the recorder fails, the result is an empty vector instead. `cancel_token` is compared with
// cancel_generation, so it has to be a value read from there before the cancel that it should
// detect.
std::optional<std::vector<float>> AudioRecordingManager::stop_recording(const std::string& binding_id,
                                                                        uint64_t cancel_token) {
  session_counter.fetch_add(1);
  {
    std::lock_guard state(state_mu_);
    if (state_.kind != Kind::Recording || state_.binding_id != binding_id) return std::nullopt;
    // Stopping lets go of state_mu_ during the wait below, yet still turns away new recordings and
    // channel or detector changes, which require Idle.
    state_ = {Kind::Stopping, {}};
  }

  const AppSettings settings = load_settings_without_keys(app_);
  if (settings.extra_recording_buffer_ms > 0) {
    fw::log::debug(kTarget, "Extra recording buffer: sleeping {}ms before stopping", settings.extra_recording_buffer_ms);
    const auto until = Clock::now() + std::chrono::milliseconds(settings.extra_recording_buffer_ms);
    for (;;) {
      const auto now = Clock::now();
      if (now >= until) break;
      if (cancel_generation.load(std::memory_order_acquire) != cancel_token) {
        fw::log::debug(kTarget, "Recording stop cancelled during extra buffer");
        break;
      }
      // Short sleeps let a cancel end the wait within about 25 ms: a buffer of 60 ms sleeps
      // roughly 25, 25 and 10.
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(25)));
    }
  }

  std::vector<float> samples;
  {
    std::lock_guard rec(recorder_mu_);
    // An error here is logged without returning, because the state must still go back to Idle.
    if (!recorder_) {
      fw::log::error(kTarget, "Recorder not available");
    } else if (auto r = recorder_->stop(); r.ok()) {
      samples = std::move(*r);
    } else {
      fw::log::error(kTarget, "stop() failed: {}", r.error());
    }
  }
  {
    std::lock_guard cap(capturing_mu_);
    capturing_ = false;
  }
  {
    std::lock_guard state(state_mu_);
    state_ = {Kind::Idle, {}};
    recording_active.store(false, std::memory_order_release);
  }
  // Closing comes first: if the stream is shut at once, a pending device change has nothing to
  // reopen.
  close_on_demand();
  apply_pending_device();

  // Checked only after the cleanup, so a cancelled stop also leaves the manager ready for the next
  // recording.
  if (cancel_generation.load(std::memory_order_acquire) != cancel_token) {
    fw::log::debug(kTarget, "Recording stop cancelled; discarding captured samples");
    return std::nullopt;
  }
  pad_short_recording(samples);
  return samples;
}

void AudioRecordingManager::cancel_recording() {
  session_counter.fetch_add(1);
  cancel_generation.fetch_add(1);
  {
    // Everything under the state lock, so that a recording started right after this cancel is not
    // stopped or closed by it.
    std::lock_guard state(state_mu_);
    if (state_.kind == Kind::Idle) return;
    // The running stop_recording sees the new cancel_generation, drops the samples and does the
    // cleanup itself.
    if (state_.kind == Kind::Stopping) {
      fw::log::debug(kTarget, "Cancellation requested while recording is stopping");
      return;
    }
    state_ = {Kind::Idle, {}};
    recording_active.store(false, std::memory_order_release);
    // Unmuted here because the stream may stay open, always-on or until the idle close.
    remove_mute_impl(true);
    {
      std::lock_guard rec(recorder_mu_);
      if (recorder_) (void)recorder_->stop(false);
      std::lock_guard cap(capturing_mu_);
      capturing_ = false;
    }
    close_on_demand();
  }
  apply_pending_device();
}

// --- mute -----------------------------------------------------------------------------------

void AudioRecordingManager::apply_mute() {
  std::lock_guard stream(stream_mu_);
  std::lock_guard mute(mute_mu_);
  // A second call must not read our own mute as the user's earlier state. Without an open stream
  // there would be no stream close to undo it.
  if (mute_.muted_by_us || !stream_open_) return;
  mute_.previous_muted = read_system_output_muted(options_.pactl);
  set_system_output_muted(options_.pactl, true);
  mute_.muted_by_us = true;
  fw::log::debug(kTarget, "Mute applied (prev_muted={})",
                 mute_.previous_muted ? fmt::format("Some({})", *mute_.previous_muted) : std::string("None"));
}

void AudioRecordingManager::remove_mute_impl(bool log) {
  std::lock_guard mute(mute_mu_);
  if (!mute_.muted_by_us) return;
  // An unknown earlier state counts as not muted: false and empty both unmute, and only a known
  // true leaves the output muted.
  if (mute_.previous_muted != true) set_system_output_muted(options_.pactl, false);
  mute_.muted_by_us = false;
  if (log) {
    fw::log::debug(kTarget, "Mute removed (restored prev_muted={})",
                   mute_.previous_muted ? fmt::format("Some({})", *mute_.previous_muted) : std::string("None"));
  }
}

// --- inspection -----------------------------------------------------------------------------

std::optional<CaptureStats> AudioRecordingManager::capture_stats() {
  std::lock_guard rec(recorder_mu_);
  if (!recorder_) return std::nullopt;
  return recorder_->last_stats();
}

bool AudioRecordingManager::is_stream_open() {
  // Waits while an opening or closing is under way. A stream whose device died still counts as
  // open until the next start notices it.
  std::lock_guard stream(stream_mu_);
  return stream_open_;
}
bool AudioRecordingManager::is_capturing() {
  std::lock_guard cap(capturing_mu_);
  return capturing_;
}
MicrophoneMode AudioRecordingManager::microphone_mode() {
  std::lock_guard lock(mode_mu_);
  return mode_;
}
RecordingState AudioRecordingManager::recording_state() {
  std::lock_guard state(state_mu_);
  return state_;
}
MuteState AudioRecordingManager::mute_state() {
  std::lock_guard mute(mute_mu_);
  return mute_;
}
std::optional<CachedInputDevice> AudioRecordingManager::device_cache() {
  std::lock_guard lock(cache_mu_);
  return cache_;
}
std::optional<uint16_t> AudioRecordingManager::recorder_channel() {
  std::lock_guard rec(recorder_mu_);
  // Empty both without a recorder and when the recorder has no channel selected.
  return recorder_ ? recorder_->selected_channel() : std::nullopt;
}
bool AudioRecordingManager::has_recorder() {
  std::lock_guard rec(recorder_mu_);
  // A recorder stays after its stream is closed, so true does not mean that the microphone is
  // open.
  return recorder_ != nullptr;
}

}  // namespace tivok
