#pragma once
// The recorder worker: one thread per open microphone stream that keeps a pre-roll between
// recordings and, while recording, resamples to 16 kHz, frames, filters by voice activity, meters
// levels and journals; the handle talks to it through Cmd messages.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "audio_toolkit/audio/capture_stream.h"
#include "audio_toolkit/vad/voice_activity_detector.h"
#include "base/channel.h"
#include "base/result.h"

namespace tivok {

enum class VadMode : uint8_t { Off = 0, Normal = 1, LongHangover = 2 };

struct CaptureStats {
  uint64_t sample_count = 0;
  uint32_t sample_rate = 0;
  float peak = 0;
  float rms = 0;
};

struct StatsSlot {
  std::mutex mu;
  std::optional<CaptureStats> stats;
};

struct Ready {};
using ReadySender = std::shared_ptr<fw::Channel<Ready>>;
using SamplesSender = std::shared_ptr<fw::Channel<std::vector<float>>>;

namespace cmd {
struct Start {
  ReadySender ready;
  std::chrono::steady_clock::time_point sent;
  VadMode mode = VadMode::Off;
  bool journal = true;  // a dictation is journalled for recovery; a voice memo keeps its own copy
  // When the recording was asked for (the key press): a source slow to start is counted from here.
  std::chrono::steady_clock::time_point requested{};
};
struct Stop {
  SamplesSender reply;
  // Wait for what a source slow to start still owes the recording; off for a cancel.
  bool catch_up = true;
};
struct Shutdown {};
}  // namespace cmd
using Cmd = std::variant<cmd::Start, cmd::Stop, cmd::Shutdown>;

using LevelCallback = std::function<void(std::vector<float> levels)>;
using SampleSink = std::function<void(std::span<const float> frame)>;

struct RecorderConfig {
  std::shared_ptr<fw::Channel<fw::Result<void>>> init;
  std::shared_ptr<fw::Channel<Cmd>> commands;
  InputDevice device;
  double latency = 0;  // seconds of device buffering; 0: its low latency
  std::optional<uint16_t> selected_channel;
  std::shared_ptr<InputConfigCache> config_cache;
  std::optional<std::filesystem::path> journal_path;
  std::shared_ptr<std::atomic<bool>> stream_failed;
  std::shared_ptr<StatsSlot> stats;
  std::shared_ptr<SharedVad> vad;
  size_t vad_frame_size = 0;
  size_t hangover_frames_normal = 0;
  size_t hangover_frames_long = 0;
  LevelCallback level_callback;
  SampleSink sample_sink;
};

// The worker's body; returns when the worker ends.
void recorder_worker(RecorderConfig config);

// The stop rule: the filtered audio, or the unfiltered audio when the detector kept less than a
// quarter of a recording of 0.5 s to 180 s whose loudest half second reaches -40 dBFS.
bool use_unfiltered(size_t kept, std::span<const float> unfiltered, float peak);

}  // namespace tivok
