#pragma once
// Opening the microphone: choosing and caching the input configuration, building the stream and
// converting each delivered block to mono float samples at the device rate, into a lock-free ring.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio_toolkit/audio/device.h"
#include "audio_toolkit/audio/sample_ring.h"
#include "base/result.h"
#include "platform/audio_device.h"

namespace tivok {

using InputSampleFormat = platform::audio::SampleFormat;
using InputConfig = platform::audio::StreamConfig;
using InputConfigRange = platform::audio::ConfigRange;

// One remembered configuration per recorder, keyed by the device name.
struct InputConfigCache {
  struct Entry {
    std::string device_name;
    InputConfig config;
  };
  std::mutex mu;
  std::optional<Entry> entry;
};

// Shared between the capture callback and the recorder worker of one stream.
struct CaptureControl {
  std::atomic<uint64_t> dropped_samples{0};
  std::atomic<bool> pause_requested{false};
  std::atomic<bool> pause_acknowledged{false};
};

// What a capture callback owns.
struct CaptureState {
  std::shared_ptr<SampleRing> ring;
  std::shared_ptr<CaptureControl> control;
  uint16_t channels = 1;
  bool use_selected = false;
  uint16_t selected = 0;
};

struct OpenedInputStream {
  std::unique_ptr<platform::audio::InputStream> stream;
  uint32_t sample_rate = 0;
  std::shared_ptr<SampleRing> ring;
};

fw::Result<InputConfig> choose_input_config(const InputDevice& device);

fw::Result<OpenedInputStream> open_input_stream(const InputDevice& device, InputConfigCache& cache,
                                                std::optional<uint16_t> selected_channel,
                                                std::shared_ptr<CaptureControl> control,
                                                std::shared_ptr<std::atomic<bool>> stream_failed,
                                                double latency = 0);

// The callbacks per accepted format; `samples` counts every channel of the block.
void capture_callback_f32(CaptureState& s, const float* data, size_t samples);
void capture_callback_i16(CaptureState& s, const int16_t* data, size_t samples);
void capture_callback_i32(CaptureState& s, const int32_t* data, size_t samples);
void capture_callback_i8(CaptureState& s, const int8_t* data, size_t samples);
void capture_callback_u8(CaptureState& s, const uint8_t* data, size_t samples);
void stream_error_callback(std::atomic<bool>& stream_failed);

}  // namespace tivok
