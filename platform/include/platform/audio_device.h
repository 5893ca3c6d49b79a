#pragma once
// The audio device layer: device list, names, configurations, input streams that deliver
// interleaved samples of the requested format to a callback on the layer's own thread, and float
// output streams that ask a callback for the samples to play.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::audio {

enum class SampleFormat : uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "F32", "I16", ...
const char* format_name(SampleFormat format);
// Bytes per sample of the format.
size_t format_bytes(SampleFormat format);

// A range of frames per buffer; unknown when the layer cannot tell.
struct BufferSize {
  bool known = false;
  uint32_t min = 0;
  uint32_t max = 0;
  bool operator==(const BufferSize&) const = default;
};

struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  BufferSize buffer_size;
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

struct ConfigRange {
  uint16_t channels = 0;
  uint32_t min_sample_rate = 0;
  uint32_t max_sample_rate = 0;
  BufferSize buffer_size;
  SampleFormat sample_format = SampleFormat::F32;
};

using DeviceId = uint32_t;

// Called with one block of interleaved samples (whole frames); `samples` counts every channel.
using DataCallback = std::function<void(const void* data, size_t samples)>;
// Called when the layer cannot process a block or a watched device has gone.
using ErrorCallback = std::function<void(const std::string& error)>;

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts delivering blocks. Destroying the stream stops it.
  virtual fw::Result<void> play() = 0;
};

struct InputStreamRequest {
  DeviceId device = 0;
  uint16_t channels = 1;
  uint32_t sample_rate = 16000;
  SampleFormat sample_format = SampleFormat::F32;
  // Report through the error callback when the device disappears.
  bool watch_alive = false;
  // The buffering asked of the device, in seconds; 0 for its low latency. A longer one delivers
  // larger blocks less often.
  double latency = 0;
};

// Asked for `samples` interleaved float samples (whole frames) to play; must fill all of them.
using FillCallback = std::function<void(float* out, size_t samples)>;

class OutputStream {
 public:
  // Destroying the stream lets what was handed to the device play out, then closes it.
  virtual ~OutputStream() = default;
  // Starts asking for samples.
  virtual fw::Result<void> play() = 0;
};

struct OutputStreamRequest {
  DeviceId device = 0;
  uint16_t channels = 2;
  uint32_t sample_rate = 48000;
};

class Host {
 public:
  virtual ~Host() = default;
  // The system default input device; an error when there is none.
  virtual fw::Result<DeviceId> default_input_device() = 0;
  virtual fw::Result<DeviceId> default_output_device() = 0;
  // Every device, in the system's order.
  virtual fw::Result<std::vector<DeviceId>> devices() = 0;
  virtual fw::Result<std::string> device_name(DeviceId device) = 0;
  virtual fw::Result<StreamConfig> default_input_config(DeviceId device) = 0;
  // Empty for a device that cannot capture.
  virtual fw::Result<std::vector<ConfigRange>> supported_input_configs(DeviceId device) = 0;
  // Empty for a device that cannot play.
  virtual fw::Result<std::vector<ConfigRange>> supported_output_configs(DeviceId device) = 0;
  virtual fw::Result<std::unique_ptr<InputStream>> build_input_stream(const InputStreamRequest& request,
                                                                      DataCallback data,
                                                                      ErrorCallback error) = 0;
  // An error for a device that cannot play.
  virtual fw::Result<StreamConfig> default_output_config(DeviceId device) = 0;
  virtual fw::Result<std::unique_ptr<OutputStream>> build_output_stream(const OutputStreamRequest& request,
                                                                        FillCallback fill) = 0;
};

// The process's host: the one installed with set_host, otherwise the PortAudio host, or the fake
// host when the environment variable TIVOK_FAKE_AUDIO is set.
Host& host();
// Installs a host for the process (tests, headless runs); nullptr restores the default.
void set_host(std::shared_ptr<Host> h);

std::shared_ptr<Host> make_portaudio_host();

}  // namespace platform::audio
