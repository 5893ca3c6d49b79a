#pragma once
// An in-process, scriptable audio host for tests and headless runs. Each device hears a run of
// interleaved float samples (from memory or a WAV file) and then silence, delivered in blocks of
// the requested format on a thread of the stream, at the device's pace times `speed`.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_device.h"

namespace platform::audio {

struct FakeDevice {
  std::string name;
  bool name_fails = false;
  StreamConfig default_config{1, 16000, {}, SampleFormat::F32};
  bool default_config_fails = false;
  // Input ranges; empty means one range at the default configuration. `capture` false: none.
  std::vector<ConfigRange> input_ranges;
  bool capture = true;
  bool ranges_fail = false;
  bool playback = false;
  // What an output stream on the device plays at, when `playback` is set.
  StreamConfig output_config{2, 48000, {}, SampleFormat::F32};
  std::string build_error;  // non-empty: building a stream fails with it
  std::string play_error;   // non-empty: starting a stream fails with it
  int build_delay_ms = 0;   // building a stream takes this long (a slow or stuck driver)
  // A started stream's first block comes this late, as from an idle sound server's source: the
  // audio is not lost but arrives that much later.
  int start_delay_ms = 0;
  // Interleaved samples of the default channel count at the stream's rate; silence afterwards.
  std::vector<float> source;
  size_t block_frames = 512;
  double speed = 1.0;
};

// What one output stream was asked to play: every sample its fill callback gave, in order.
struct FakePlayback {
  StreamConfig config;
  std::vector<float> samples;
  bool closed = false;
};

class FakeHost : public Host {
 public:
  FakeHost();
  ~FakeHost() override;

  DeviceId add_device(FakeDevice device);
  void set_default_input(std::optional<DeviceId> device);
  // None: the first device that can play.
  void set_default_output(std::optional<DeviceId> device);
  // Replaces what the device hears from now on, starting at its first sample.
  void set_source(DeviceId device, std::vector<float> source);
  // The device vanishes: watched streams report an error and stop delivering.
  void remove_device(DeviceId device);
  // Streams of the device report `error` through their error callback.
  void report_stream_error(DeviceId device, const std::string& error);
  // While held, streams of the device stop calling their data callback.
  void hold_callbacks(DeviceId device, bool held);
  // Frames of the current source delivered so far, and whether all of it was.
  size_t source_frames_delivered(DeviceId device);
  bool source_done(DeviceId device);
  int streams_built(DeviceId device);
  std::optional<StreamConfig> last_stream_config(DeviceId device);
  // The buffering (InputStreamRequest::latency) the last input stream on the device asked for.
  std::optional<double> last_stream_latency(DeviceId device);
  // The output streams built on the device, oldest first.
  std::vector<FakePlayback> playbacks(DeviceId device);

  fw::Result<DeviceId> default_input_device() override;
  fw::Result<DeviceId> default_output_device() override;
  fw::Result<std::vector<DeviceId>> devices() override;
  fw::Result<std::string> device_name(DeviceId device) override;
  fw::Result<StreamConfig> default_input_config(DeviceId device) override;
  fw::Result<std::vector<ConfigRange>> supported_input_configs(DeviceId device) override;
  fw::Result<std::vector<ConfigRange>> supported_output_configs(DeviceId device) override;
  fw::Result<std::unique_ptr<InputStream>> build_input_stream(const InputStreamRequest& request, DataCallback data,
                                                              ErrorCallback error) override;
  fw::Result<StreamConfig> default_output_config(DeviceId device) override;
  fw::Result<std::unique_ptr<OutputStream>> build_output_stream(const OutputStreamRequest& request,
                                                                FillCallback fill) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Samples of a WAV file (8/16/32-bit integer or 32-bit float PCM), interleaved, as floats.
struct WavSource {
  std::vector<float> samples;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};
fw::Result<WavSource> load_wav_source(const std::string& path);

}  // namespace platform::audio
