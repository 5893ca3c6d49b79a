// g++ 12 reports a moved-from std::variant inside std::optional as uninitialised (a false alarm).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "audio_toolkit/audio/audio_recorder.h"

#include <algorithm>
#include <system_error>

#include "audio_toolkit/vad/smoothed_vad.h"
#include "base/ascii.h"
#include "base/log.h"
#include "tivok/memo_live_sink.h"
#include "tivok/recovery.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kTarget = TIVOK_LOG_TARGET("audio_toolkit::audio::recorder");
}

AudioRecorder::AudioRecorder(RecorderParts parts) : parts_(std::move(parts)) {}
AudioRecorder::~AudioRecorder() {
  close();
  if (loader_.joinable()) loader_.join();
}

void AudioRecorder::load_in_background(std::function<void()> load) {
  if (loader_.joinable()) loader_.join();
  loader_ = std::thread(std::move(load));
}

bool is_microphone_permission_error(const std::string& text) {
  const std::string lower = fw::ascii_lower(text);
  return lower.find("access is denied") != std::string::npos || lower.find("permission denied") != std::string::npos ||
         lower.find("0x80070005") != std::string::npos;
}

OpenResult AudioRecorder::open(std::optional<InputDevice> device, double latency) {
  if (commands_) {
    if (!stream_failed_->load(std::memory_order_acquire) && !worker_done_->load()) return {};
    fw::log::warn(kTarget, "Capture stream failed; rebuilding microphone stream");
    close();
  }
  stream_failed_->store(false);
  auto commands = std::make_shared<fw::Channel<Cmd>>();
  auto init = std::make_shared<fw::Channel<fw::Result<void>>>();
  InputDevice dev;
  if (device) {
    dev = *device;
  } else {
    auto d = platform::audio::host().default_input_device();
    if (!d.ok()) return {OpenErrorKind::NotFound, "No input device found"};
    dev = InputDevice{*d, true};
  }
  RecorderConfig config;
  config.init = init;
  config.commands = commands;
  config.device = dev;
  config.selected_channel = parts_.selected_channel;
  config.config_cache = cache_;
  config.latency = latency;
  config.journal_path = parts_.journal_path;
  config.stream_failed = stream_failed_;
  config.stats = stats_;
  config.vad = parts_.vad.vad;
  config.vad_frame_size = parts_.vad.frame_size;
  config.hangover_frames_normal = parts_.hangover_frames_normal;
  config.hangover_frames_long = parts_.hangover_frames_long;
  config.level_callback = parts_.level_callback;
  config.sample_sink = parts_.sample_sink;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread worker;
  try {
    worker = std::thread([config = std::move(config), done]() mutable {
      recorder_worker(std::move(config));
      done->store(true);
    });
  } catch (const std::system_error& e) {
    return {OpenErrorKind::Other, fmt::format("Failed to initialize microphone worker: {}", e.what())};
  }

  // A worker stuck in the device layer must not hang the caller: give up after the timeout and
  // let the worker end on its own (its command channel is closed).
  const auto deadline = std::chrono::steady_clock::now() + parts_.open_timeout;
  std::optional<fw::Result<void>> report;
  bool ended = false;
  while (!report && !ended && std::chrono::steady_clock::now() < deadline) {
    ended = done->load();
    report = init->recv_for(std::chrono::milliseconds(20));
  }
  if (!report) {
    commands->close();
    if (ended || done->load()) {
      worker.join();
      return {OpenErrorKind::Other, "Failed to initialize microphone worker: receiving on a closed channel"};
    }
    worker.detach();
    return {OpenErrorKind::Other,
            fmt::format("Failed to initialize microphone worker: no answer within {} ms", parts_.open_timeout.count())};
  }
  if (!report->ok()) {
    commands->close();
    worker.join();
    const std::string text = report->error();
    return {is_microphone_permission_error(text) ? OpenErrorKind::PermissionDenied : OpenErrorKind::Other, text};
  }
  device_ = dev;
  commands_ = std::move(commands);
  worker_ = std::move(worker);
  worker_done_ = std::move(done);
  return {};
}

fw::Result<std::shared_ptr<fw::Channel<Ready>>> AudioRecorder::start(
    VadMode mode, bool journal, std::optional<std::chrono::steady_clock::time_point> requested) {
  if (!commands_) return fw::err("Recorder is not open");
  auto ready = std::make_shared<fw::Channel<Ready>>();
  const auto now = std::chrono::steady_clock::now();
  if (!commands_->send(cmd::Start{ready, now, mode, journal, std::min(requested.value_or(now), now)}))
    return fw::err("sending on a closed channel");
  return ready;
}

fw::Result<std::vector<float>> AudioRecorder::stop(bool catch_up) {
  if (!commands_) return fw::err("Recorder is not open");
  auto reply = std::make_shared<fw::Channel<std::vector<float>>>();
  if (!commands_->send(cmd::Stop{reply, catch_up})) return fw::err("sending on a closed channel");
  // The worker closes the reply channel when it ends, so a worker gone mid-way cannot hang us.
  std::shared_ptr<std::atomic<bool>> done = worker_done_;
  for (;;) {
    auto samples = reply->recv_for(std::chrono::milliseconds(50));
    if (samples) return std::move(*samples);
    if (reply->closed() || done->load()) {
      if (auto last = reply->try_recv()) return std::move(*last);
      return fw::err("receiving on a closed channel");
    }
  }
}

void AudioRecorder::close() {
  if (commands_) {
    commands_->send(cmd::Shutdown{});
    commands_->close();
    commands_.reset();
  }
  if (worker_.joinable()) worker_.join();
  worker_done_.reset();
  device_.reset();
}

std::optional<CaptureStats> AudioRecorder::last_stats() const {
  std::lock_guard lock(stats_->mu);
  return stats_->stats;
}

namespace {

RecorderParts recorder_parts(VadHandle vad, const RecorderEnv& env, std::optional<uint16_t> selected_channel,
                             std::shared_ptr<LiveStreamTap> tap) {
  RecorderParts parts;
  parts.hangover_frames_normal = frames_for(7200, vad.frame_size);
  parts.hangover_frames_long = frames_for(26400, vad.frame_size);
  parts.vad = std::move(vad);
  if (env.data_dir) parts.journal_path = recovery::inflight_path(*env.data_dir);
  if (env.mic_level) {
    parts.level_callback = [emitter = env.mic_level](std::vector<float> levels) { emitter->emit_mic_level(levels); };
  }
  // The dictation's live preview first, then the voice memo's live transcriber.
  parts.sample_sink = [tap](std::span<const float> frame) {
    if (tap) tap->send(frame);
    memo::live_sink(frame);
  };
  parts.selected_channel = selected_channel;
  parts.open_timeout = env.open_timeout;
  return parts;
}

}  // namespace

fw::Result<std::unique_ptr<AudioRecorder>> build_recorder(VadBackend backend, const RecorderEnv& env,
                                                          std::optional<uint16_t> selected_channel,
                                                          std::shared_ptr<LiveStreamTap> tap) {
  FW_TRY_ASSIGN(VadHandle vad, create_vad(backend, env.resource_dir));
  return std::make_unique<AudioRecorder>(recorder_parts(std::move(vad), env, selected_channel, std::move(tap)));
}

fw::Result<std::unique_ptr<AudioRecorder>> build_recorder_loading(VadBackend backend, const RecorderEnv& env,
                                                                  std::optional<uint16_t> selected_channel,
                                                                  std::shared_ptr<LiveStreamTap> tap,
                                                                  std::function<void()> before_load) {
  // Only the Silero model (and ONNX Runtime under it) takes long to load.
  if (backend != VadBackend::Silero) return build_recorder(backend, env, selected_channel, std::move(tap));
  FW_TRY_ASSIGN(PendingVad pending, create_vad_pending(backend, env.resource_dir));
  auto recorder =
      std::make_unique<AudioRecorder>(recorder_parts(std::move(pending.handle), env, selected_channel, std::move(tap)));
  recorder->load_in_background([before = std::move(before_load), load = std::move(pending.load)] {
    if (before) before();
    load();
  });
  return recorder;
}

}  // namespace tivok
