#pragma once
// The recorder handle: owns one recorder worker and its stream, rebuilds it after a stream failure,
// and asks it for recordings.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio_toolkit/audio/recorder.h"
#include "audio_toolkit/vad/create_vad.h"
#include "audio_toolkit/audio/live_stream_tap.h"
#include "overlay/mic_level.h"

namespace tivok {

enum class OpenErrorKind { None, NotFound, PermissionDenied, Other };

struct OpenResult {
  OpenErrorKind kind = OpenErrorKind::None;
  std::string error;
  bool ok() const { return kind == OpenErrorKind::None; }
};

// What a recorder is built from; everything but the stream.
struct RecorderParts {
  VadHandle vad;  // may be empty: no filtering, 480-sample frames
  size_t hangover_frames_normal = 0;
  size_t hangover_frames_long = 0;
  std::optional<std::filesystem::path> journal_path;
  LevelCallback level_callback;
  SampleSink sample_sink;
  std::optional<uint16_t> selected_channel;
  // How long open waits for the new worker to report its stream.
  std::chrono::milliseconds open_timeout{5000};
};

class AudioRecorder {
 public:
  explicit AudioRecorder(RecorderParts parts);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Keeps a healthy worker; otherwise starts one on `device` (none: the system default input).
  // `latency`: the device's buffering in seconds (0: its low latency); a worker already running
  // keeps its own.
  OpenResult open(std::optional<InputDevice> device, double latency = 0);
  // Sends Start; the channel receives one message once the first block is processed.
  // Without `journal` the recording writes no recovery journal. `requested`: when the recording was
  // asked for (the key press); none for now.
  fw::Result<std::shared_ptr<fw::Channel<Ready>>> start(
      VadMode mode, bool journal = true,
      std::optional<std::chrono::steady_clock::time_point> requested = std::nullopt);
  // A source that took long to deliver its first samples is given the time to deliver as much
  // audio as the recording lasted from its request (at most a few seconds more); `catch_up` false
  // stops at once (a cancel).
  fw::Result<std::vector<float>> stop(bool catch_up = true);
  void close();

  bool is_open() const { return commands_ != nullptr; }
  // Open, but its stream failed or its worker has ended.
  bool is_dead() const {
    return commands_ && (stream_failed_->load(std::memory_order_acquire) || (worker_done_ && worker_done_->load()));
  }
  // Takes effect at the next open.
  void set_selected_channel(std::optional<uint16_t> channel) { parts_.selected_channel = channel; }
  std::optional<uint16_t> selected_channel() const { return parts_.selected_channel; }
  std::optional<InputDevice> current_device() const { return device_; }
  std::optional<CaptureStats> last_stats() const;
  const RecorderParts& parts() const { return parts_; }
  // Runs `load` (the detector's build) on a thread of this recorder's own, joined when it goes.
  void load_in_background(std::function<void()> load);

 private:
  RecorderParts parts_;
  std::shared_ptr<InputConfigCache> cache_ = std::make_shared<InputConfigCache>();
  std::shared_ptr<StatsSlot> stats_ = std::make_shared<StatsSlot>();
  std::shared_ptr<std::atomic<bool>> stream_failed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<fw::Channel<Cmd>> commands_;
  std::thread worker_;
  std::shared_ptr<std::atomic<bool>> worker_done_;
  std::optional<InputDevice> device_;
  std::thread loader_;
};

bool is_microphone_permission_error(const std::string& text);

// What the application hands every recorder it builds.
struct RecorderEnv {
  std::string resource_dir;                           // holds resources/models/...
  std::optional<std::filesystem::path> data_dir;      // the journal goes below it
  std::shared_ptr<MicLevelEmitter> mic_level;         // may be null
  std::chrono::milliseconds open_timeout{5000};
};

fw::Result<std::unique_ptr<AudioRecorder>> build_recorder(VadBackend backend, const RecorderEnv& env,
                                                          std::optional<uint16_t> selected_channel,
                                                          std::shared_ptr<LiveStreamTap> tap);
// The same recorder at once, its detector still loading in the background: it records from its
// first open, and what it captures meanwhile waits for the detector. `before_load` runs on the
// loading thread first (it may hold the load back).
fw::Result<std::unique_ptr<AudioRecorder>> build_recorder_loading(VadBackend backend, const RecorderEnv& env,
                                                                  std::optional<uint16_t> selected_channel,
                                                                  std::shared_ptr<LiveStreamTap> tap,
                                                                  std::function<void()> before_load = {});

}  // namespace tivok
