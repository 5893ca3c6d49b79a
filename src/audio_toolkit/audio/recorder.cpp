// g++ 12 reports a moved-from std::variant inside std::optional as uninitialised (a false alarm).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "audio_toolkit/audio/recorder.h"

#include <cmath>
#include <deque>
#include <thread>

#include "audio_toolkit/audio/recording_journal.h"
#include "audio_toolkit/audio/resampler.h"
#include "audio_toolkit/audio/visualizer.h"
#include "base/log.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("audio_toolkit::audio::recorder");
constexpr size_t kUnfilteredCap = 2'880'000;  // 180 s at 16 kHz
constexpr size_t kHalfSecond = 8000;
// A source whose first samples come later than this after the request started slowly (an idle
// sound server's source can take up to 2 s); a running microphone answers within tens of ms.
constexpr auto kSlowStart = std::chrono::milliseconds(150);
// The most a stop waits for a slow source's audio.
constexpr auto kCatchUpLimit = std::chrono::seconds(3);
using Clock = std::chrono::steady_clock;

// Below a millisecond the time is shown whole, as "850µs"; 12345 µs becomes "12.3ms".
std::string since(Clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
  if (us < 1000) return fmt::format("{}µs", us);
  return fmt::format("{:.1f}ms", us / 1000.0);
}

// Closes the channel as well as releasing it, since the other side may hold the same shared
// pointer. An empty sender is accepted, so every path may call this.
void drop(ReadySender& s) {
  if (s) s->close();
  s.reset();
}

// The life of one open stream: run() opens it, loop() alternates between commands and draining the
// ring, and finish() lets it go. The plain members belong to the worker's thread and have no lock;
// what other threads touch sits behind control_, ring_ and the shared pointers in c_.
class Worker {
 public:
  explicit Worker(RecorderConfig c) : c_(std::move(c)) {}

  void run() {
    control_ = std::make_shared<CaptureControl>();
    auto opened = open_input_stream(c_.device, *c_.config_cache, c_.selected_channel, control_, c_.stream_failed,
                                    c_.latency);
    if (!opened.ok()) {
      fail_init(opened.error());
      return;
    }
    rate_ = opened->sample_rate;
    // With a detector the frames take the size it asks for; otherwise 480 samples, which is 30 ms
    // at 16 kHz.
    const size_t frame_size = c_.vad && c_.vad_frame_size > 0 ? c_.vad_frame_size : 480;
    frame_size_ = frame_size;
    // The resampler exists before the open is reported, so a failure here is an open failure.
    auto resampler = FrameResampler::create(rate_, frame_size);
    if (!resampler.ok()) {
      fail_init(resampler.error());
      return;
    }
    resampler_.emplace(std::move(*resampler));
    visualiser_.emplace(rate_);
    stream_ = std::move(opened->stream);
    ring_ = std::move(opened->ring);
    // 300 ms counted at the device rate, since the pre-roll is kept before resampling: 14400
    // samples at 48 kHz.
    preroll_limit_ = static_cast<size_t>(static_cast<uint64_t>(rate_) * 300 / 1000);
    // One read takes at most 50 ms, 2400 samples at 48 kHz. The lower bound of 1 keeps the step
    // from becoming zero, which would make each read look like an empty ring.
    drain_step_ = std::max<size_t>(rate_ / 20, 1);
    stream_start_ = Clock::now();
    c_.init->send(fw::ok());
    loop();
    finish();
  }

 private:
  // Forgets the remembered configuration, so the next open chooses afresh instead of repeating one
  // that may be the cause. The cache lock is let go before the error is sent.
  void fail_init(const std::string& error) {
    {
      std::lock_guard lock(c_.config_cache->mu);
      c_.config_cache->entry.reset();
    }
    fw::log::error(kTarget, "{}", error);
    c_.init->send(fw::err(error));
  }

  void loop() {
    // With samples waiting the queue is only polled, so audio is not held up; with an empty ring
    // the wait for a command doubles as the pause between two drains.
    for (;;) {
      // Between recordings the ring (2 s) is emptied every 50 ms rather than every 10 ms: an
      // always-open microphone then wakes this thread a fifth as often.
      auto cmd = ring_->available() > 0 ? c_.commands->try_recv()
                                        : c_.commands->recv_for(std::chrono::milliseconds(recording_ ? 10 : 50));
      // Waiting commands are handled before the ring is read again, so samples still in the ring
      // at a Start go into the recording and not into the pre-roll.
      while (cmd) {
        if (!handle(std::move(*cmd))) return;
        cmd = c_.commands->try_recv();
      }
      // A closed queue ends the worker too, but only after the commands left in it have been
      // taken.
      if (c_.commands->closed() && c_.commands->size() == 0) return;
      drain_once(!recording_);
      take_dropped();
      if (c_.stream_failed->load(std::memory_order_acquire) && !failure_logged_) {
        failure_logged_ = true;
        fw::log::error(kTarget, "Microphone backend reported a stream error; it will be rebuilt");
      }
    }
  }

  // False when the worker is to end.
  bool handle(Cmd cmd) {
    if (auto* s = std::get_if<cmd::Start>(&cmd)) {
      start(std::move(*s));
      return true;
    }
    if (auto* s = std::get_if<cmd::Stop>(&cmd)) return stop(std::move(*s));
    // What remains is Shutdown: the callback is asked to pause before run() goes on to release the
    // stream.
    control_->pause_requested.store(true);
    return false;
  }

  // Returns how many samples were read. Zero means the ring was empty, which catch_up() and stop()
  // use to decide when to sleep or to end their loops.
  size_t drain_once(bool idle) {
    block_.clear();
    size_t n = ring_->read(block_, drain_step_);
    if (n > 0) process_capture_block(block_, idle);
    return n;
  }

  void take_dropped() {
    // The exchange reads and clears in one step, so samples dropped meanwhile are counted by the
    // next call. Counts taken between recordings are discarded.
    uint64_t d = control_->dropped_samples.exchange(0);
    if (!recording_ || d == 0) return;
    // Stays at the maximum instead of wrapping round to a small total.
    dropped_total_ = dropped_total_ > UINT64_MAX - d ? UINT64_MAX : dropped_total_ + d;
    if (!dropped_warned_) {
      dropped_warned_ = true;
      fw::log::warn(kTarget, "Microphone capture ring dropped {} samples; continuing the active recording", d);
    }
  }

  void process_capture_block(std::span<const float> block, bool idle) {
    if (!drained_any_) {
      drained_any_ = true;
      fw::log::debug(kTarget, "first audio samples arrived {} after stream start ({:.1}ms drained)",
                     since(stream_start_), block.size() * 1000.0 / rate_);
    }
    // Idle audio is neither metered nor resampled; it waits at the device rate until start()
    // pushes it through the resampler.
    if (idle) {
      preroll_.insert(preroll_.end(), block.begin(), block.end());
      while (preroll_.size() > preroll_limit_) preroll_.pop_front();
      return;
    }
    if (!first_block_at_) first_block_at_ = Clock::now();
    for (float x : block) {
      peak_ = std::max(peak_, std::fabs(x));
      sum_squares_ += static_cast<double>(x) * x;
    }
    // Only live blocks are counted here. The pre-roll enters through start() and is missing from
    // count_, the peak and the sum of squares, so the statistics describe what arrived after the
    // Start.
    count_ += block.size();
    if (auto levels = visualiser_->feed(block); levels && c_.level_callback) c_.level_callback(std::move(*levels));
    push_journaled(block);
    // Tells the requester that audio really flows, after the first block has been processed.
    // Dropping the sender makes this happen once per recording.
    if (ready_) {
      fw::log::debug(kTarget, "first captured samples ({:.1}ms) processed {} after Cmd::Start",
                     block.size() * 1000.0 / rate_, since(start_at_));
      ready_->send(Ready{});
      drop(ready_);
    }
  }

  // One push may deliver no frame, one or several, and the detector may hold some back or release
  // a longer run. Comparing the size of filtered_ before and after catches whatever was added, so
  // the journal receives the kept audio and not the raw input.
  void push_journaled(std::span<const float> samples) {
    const size_t before = filtered_.size();
    resampler_->push(samples, deliver_);
    journal_new(before);
  }

  void journal_new(size_t before) {
    if (journal_ && filtered_.size() > before)
      journal_->write_samples(std::span<const float>(filtered_).subspan(before));
  }

  void deliver_frame(std::span<const float> frame) {
    // The copy stops growing at 180 s. A copy that reached the cap is no longer eligible in
    // use_unfiltered(), so a truncated one never replaces the filtered audio.
    if (unfiltered_.size() < kUnfilteredCap) unfiltered_.insert(unfiltered_.end(), frame.begin(), frame.end());
    if (mode_ != VadMode::Off && c_.vad) {
      // The lock covers the loading flag and the detector together, so a load can't end between
      // the test and the use.
      std::lock_guard lock(c_.vad->mu);
      if (c_.vad->loading) {
        // Kept until the detector is ready, then run through it in order.
        backlog_.insert(backlog_.end(), frame.begin(), frame.end());
        return;
      }
      // Held frames go first, because the detector carries state from frame to frame and filtered_
      // must stay in time order.
      drain_backlog_locked();
      detect_locked(frame);
      return;
    }
    keep(frame);
  }

  // On the detector's path this runs with c_.vad->mu held, so the sink must not take that lock
  // itself.
  void keep(std::span<const float> run) {
    filtered_.insert(filtered_.end(), run.begin(), run.end());
    if (c_.sample_sink) c_.sample_sink(run);
  }

  // One frame through the detector; without one (its load failed, or has not ended) every frame
  // is kept.
  void detect_locked(std::span<const float> frame) {
    VoiceActivityDetector* vad = c_.vad->vad.get();
    if (!vad) {
      keep(frame);
      return;
    }
    // Reached when the load ended after start(): the detector is then set up at the first frame it
    // gets. Doing it again later would throw away its state in the middle of speech.
    if (!primed_) {
      vad->set_hangover_frames(mode_ == VadMode::LongHangover ? c_.hangover_frames_long : c_.hangover_frames_normal);
      vad->reset();
      primed_ = true;
    }
    auto r = vad->push_frame(frame);
    // A detector error keeps the frame, so a failure costs filtering but no audio. A successful
    // result may be empty, and then nothing is added for this frame.
    if (!r.ok()) {
      keep(frame);
    } else if (*r) {
      keep(**r);
    }
  }

  void drain_backlog_locked() {
    if (backlog_.empty()) return;
    // backlog_ is built from whole frames, since flush() pads the last one, so no remainder is
    // lost by the clear. With 1440 samples and frames of 480 the offsets are 0, 480 and 960.
    const size_t fs = frame_size_;
    for (size_t at = 0; at + fs <= backlog_.size(); at += fs)
      detect_locked(std::span<const float>(backlog_).subspan(at, fs));
    backlog_.clear();
  }

  // At Stop: the frames kept while the detector loaded wait for its load to end. A load that
  // never ends leaves them unfiltered.
  void settle_backlog() {
    if (backlog_.empty() || !c_.vad) return;
    // The wait below needs a unique_lock: it releases the mutex so that the loader can change the
    // flag, and holds it again on return, as drain_backlog_locked() requires.
    std::unique_lock lock(c_.vad->mu);
    if (c_.vad->loading) {
      fw::log::debug(kTarget, "Waiting for the voice detector to finish loading ({:.1f}s of audio held)",
                     backlog_.size() / 16000.0);
      if (!c_.vad->settled.wait_for(lock, std::chrono::seconds(60), [&] { return !c_.vad->loading; }))
        fw::log::warn(kTarget, "The voice detector is still loading; keeping the recording unfiltered");
    }
    drain_backlog_locked();
  }

  void start(cmd::Start s) {
    fw::log::debug(kTarget, "Cmd::Start processed {} after send; capture begins with {} samples", since(s.sent),
                   ring_->available() > 0 ? "the in-flight" : "the next available");
    // Drops from the idle time don't belong to this recording.
    control_->dropped_samples.store(0);
    start_at_ = Clock::now();
    // A Start without a request time is counted from when it was sent.
    requested_at_ = s.requested == Clock::time_point{} ? s.sent : s.requested;
    first_block_at_.reset();
    // A stream that has delivered before runs: the pre-roll holds the moment of the request.
    running_at_start_ = drained_any_;
    // A sender left from an earlier Start that never saw audio is closed before the new one takes
    // its place.
    drop(ready_);
    ready_ = std::move(s.ready);
    dropped_total_ = 0;
    dropped_warned_ = false;
    mode_ = s.mode;
    visualiser_->reset();
    resampler_->reset();
    filtered_.clear();
    unfiltered_.clear();
    backlog_.clear();
    primed_ = false;
    // A detector that is already loaded is prepared now; for one still loading primed_ stays false
    // and detect_locked() does it.
    if (mode_ != VadMode::Off && c_.vad) {
      std::lock_guard lock(c_.vad->mu);
      if (c_.vad->vad) {
        c_.vad->vad->set_hangover_frames(mode_ == VadMode::LongHangover ? c_.hangover_frames_long
                                                                        : c_.hangover_frames_normal);
        c_.vad->vad->reset();
        primed_ = true;
      }
    }
    count_ = 0;
    peak_ = 0;
    sum_squares_ = 0;
    journal_.reset();
    // A journal that can't be opened is only logged, and the recording goes on without it.
    if (c_.journal_path && s.journal) {
      auto j = RecordingJournal::open(*c_.journal_path);
      if (j.ok()) {
        journal_.emplace(std::move(*j));
      } else {
        fw::log::warn(kTarget, "Could not start the recording journal: {}", j.error());
      }
    }
    // Must follow the resets and the opening of the journal: the pre-roll is the start of this
    // recording and passes through the same resampler, detector and journal as the live blocks
    // after it.
    if (!preroll_.empty()) {
      std::vector<float> pre(preroll_.begin(), preroll_.end());
      preroll_.clear();
      push_journaled(pre);
    }
    recording_ = true;
  }

  // A source that started slowly delivers its audio that much later: it is given the time to
  // deliver as much as the recording lasted since its request, so that the end of what was said
  // is not cut off.
  void catch_up() {
    if (running_at_start_) return;
    const auto asked = Clock::now();
    // If nothing has arrived yet, the delay is counted up to the stop itself.
    const auto late = (first_block_at_ ? *first_block_at_ : asked) - requested_at_;
    if (late < kSlowStart) return;
    // At 48 kHz, with the first block 1.2 s after the request and the stop at 3 s, 144000 samples
    // are owed and about 86400 are there. The deadline is 1.4 s after the stop, and the loop ends
    // earlier if the count is reached.
    const double held = std::chrono::duration<double>(asked - requested_at_).count();
    const auto owed = static_cast<uint64_t>(held * rate_);
    const auto deadline = asked + std::min<Clock::duration>(late + std::chrono::milliseconds(200), kCatchUpLimit);
    fw::log::debug(kTarget, "The source began {:.0f}ms after the request; waiting for the {:.2f}s of audio it still owes",
                   std::chrono::duration<double, std::milli>(late).count(),
                   owed > count_ ? static_cast<double>(owed - count_) / rate_ : 0.0);
    while (count_ < owed && Clock::now() < deadline)
      if (drain_once(false) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (count_ < owed)
      fw::log::debug(kTarget, "The source still owes {:.2f}s of audio at the stop",
                     static_cast<double>(owed - count_) / rate_);
  }

  bool stop(cmd::Stop s) {
    // Catching up has to come before the pause request, while the callback still delivers.
    if (s.catch_up) catch_up();
    take_dropped_recording();
    drop(ready_);
    // The old acknowledgement is cleared before the request is raised; in the other order a fresh
    // answer could be wiped out.
    control_->pause_acknowledged.store(false);
    control_->pause_requested.store(true);
    const auto asked = Clock::now();
    bool acknowledged = false;
    // The ring is drained during the wait, so samples that still arrive go into the recording and
    // don't fill the ring.
    for (;;) {
      if (control_->pause_acknowledged.load(std::memory_order_acquire)) {
        acknowledged = true;
        break;
      }
      if (Clock::now() - asked >= std::chrono::seconds(2)) break;
      if (drain_once(false) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Without an answer the stream is marked as failed and the worker ends, but only after the
    // reply below has handed over what was recorded.
    if (!acknowledged) {
      fw::log::warn(kTarget, "Timed out waiting for the microphone callback to pause");
      c_.stream_failed->store(true, std::memory_order_release);
    }
    // Blocks written just before the callback paused may still be in the ring.
    while (drain_once(false) > 0) {
    }
    take_dropped_recording();
    // The order matters: the flush can add last frames to the backlog, settling runs them through
    // the detector, and only then does the journal get the rest, taken from the size noted here.
    const size_t before = filtered_.size();
    resampler_->flush(deliver_);
    settle_backlog();
    journal_new(before);
    journal_.reset();
    {
      // Peak and RMS describe device-rate samples before resampling and filtering. They are stored
      // before the reply is sent, so whoever has the samples finds the matching statistics.
      CaptureStats st{count_, rate_, peak_, count_ ? static_cast<float>(std::sqrt(sum_squares_ / count_)) : 0.0f};
      std::lock_guard lock(c_.stats->mu);
      c_.stats->stats = st;
    }
    if (mode_ != VadMode::Off && c_.vad) {
      std::optional<TailState> t;
      size_t fs = 0;
      {
        std::lock_guard lock(c_.vad->mu);
        if (c_.vad->vad) {
          t = c_.vad->vad->tail_state();
          fs = c_.vad->vad->frame_size();
        }
      }
      // Samples times 125 / 2000 are milliseconds at 16 kHz: 10 frames of 480 give 300. The state
      // was copied out, so the log is written without the detector's lock.
      if (t)
        fw::log::debug(kTarget,
                       "VAD at stop: withheld tail {} frames (~{}ms, {} voiced), in_speech={}, onset_counter={}, "
                       "hangover_counter={}",
                       t->withheld_frames, t->withheld_frames * fs * 125 / 2000, t->withheld_voiced, t->in_speech,
                       t->onset_counter, t->hangover_counter);
    }
    if (dropped_total_ != 0)
      fw::log::warn(kTarget, "Active recording completed after dropping {} microphone samples", dropped_total_);
    // The swap changes the reply alone; the journal and the sink have already received the
    // filtered audio.
    if (mode_ != VadMode::Off && use_unfiltered(filtered_.size(), unfiltered_, peak_)) filtered_.swap(unfiltered_);
    unfiltered_.clear();
    std::vector<float> result = std::move(filtered_);
    // A moved-from vector has no specified content, so it is set to empty explicitly.
    filtered_ = {};
    // After a timeout the pause request stays up while the worker ends, so a callback that wakes
    // late still finds it.
    if (acknowledged) {
      control_->pause_acknowledged.store(false);
      control_->pause_requested.store(false);
    }
    if (s.reply) {
      s.reply->send(std::move(result));
      s.reply->close();
    }
    if (!acknowledged) return false;
    recording_ = false;
    return true;
  }

  // take_dropped() discards its count when no recording runs. The flag is raised for the call so
  // that a Stop adds the drops in any case, then put back.
  void take_dropped_recording() {
    bool was = recording_;
    recording_ = true;
    take_dropped();
    recording_ = was;
  }

  void finish() {
    journal_.reset();
    stream_.reset();
    drop(ready_);
  }

  RecorderConfig c_;
  std::shared_ptr<CaptureControl> control_;
  std::unique_ptr<platform::audio::InputStream> stream_;
  std::shared_ptr<SampleRing> ring_;
  uint32_t rate_ = 0;
  std::optional<FrameResampler> resampler_;
  std::optional<AudioVisualiser> visualiser_;
  // Holds this, so a Worker must not be copied or moved once built; recorder_worker() runs it in
  // place.
  FrameResampler::FrameHandler deliver_ = [this](std::span<const float> f) { deliver_frame(f); };
  std::deque<float> preroll_;
  size_t preroll_limit_ = 0;
  size_t drain_step_ = 1;
  std::vector<float> block_;
  std::vector<float> filtered_, unfiltered_;
  // Frames that arrived while the detector was still loading.
  std::vector<float> backlog_;
  // The detector has been reset and given this recording's hangover.
  bool primed_ = false;
  size_t frame_size_ = 480;
  std::optional<RecordingJournal> journal_;
  bool recording_ = false;
  VadMode mode_ = VadMode::Off;
  uint64_t count_ = 0;
  float peak_ = 0;
  double sum_squares_ = 0;
  uint64_t dropped_total_ = 0;
  bool dropped_warned_ = false;
  bool failure_logged_ = false;
  bool drained_any_ = false;
  ReadySender ready_;
  Clock::time_point start_at_{}, stream_start_{};
  Clock::time_point requested_at_{};
  std::optional<Clock::time_point> first_block_at_;
  bool running_at_start_ = false;
};

double rms_of(std::span<const float> s) {
  double sum = 0;
  for (float x : s) sum += static_cast<double>(x) * x;
  return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

}  // namespace

bool use_unfiltered(size_t kept, std::span<const float> unfiltered, float peak) {
  const size_t total = unfiltered.size();
  // An exact quarter still keeps the filtered audio: 40000 of 160000 returns here, 39999 goes on.
  // An empty recording returns here too, as 0 >= 0.
  if (kept * 4 >= total) return false;
  const bool eligible = total >= kHalfSecond && total < kUnfilteredCap;
  double loudest = 0;
  if (total <= kHalfSecond) {
    loudest = rms_of(unfiltered);
  } else {
    // The windows overlap by half, so a short loud passage is not split between two quieter
    // halves. For 20000 samples they start at 0, 4000, 8000 and 12000.
    for (size_t off = 0; off + kHalfSecond <= total; off += kHalfSecond / 2)
      loudest = std::max(loudest, rms_of(unfiltered.subspan(off, kHalfSecond)));
  }
  // An RMS of 0.01 is -40 dBFS, as 20 * log10(0.01) = -40. The floor in the log line below keeps
  // log10 away from zero and shows silence as -120.
  const bool fallback = eligible && loudest >= 0.01;
  fw::log::info(kTarget, "Voice detector kept {:.1f}s of {:.1f}s (loudest half second {:.1f} dBFS, peak {:.3f}); {}",
                kept / 16000.0, total / 16000.0, 20.0 * std::log10(std::max(loudest, 0.000001)), peak,
                fallback ? "using the unfiltered audio" : "keeping the filtered audio");
  return fallback;
}

void recorder_worker(RecorderConfig config) { Worker(std::move(config)).run(); }

}  // namespace tivok
