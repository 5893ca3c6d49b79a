#pragma once
// The one shared object through which the application uses the microphone: the recorder, when its
// stream is open, which device and channel it uses, its voice detector, the running recording and
// its binding, and the output mute while recording.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_toolkit/audio/audio_recorder.h"
#include "audio_toolkit/audio/device.h"
#include "managers/audio/system_mute.h"
#include "audio_toolkit/audio/live_stream_tap.h"
#include "settings/app_settings.h"

namespace fw {
class App;
}

namespace tivok {

enum class MicrophoneMode { AlwaysOn, OnDemand };

struct RecordingState {
  enum class Kind { Idle, Recording, Stopping };
  Kind kind = Kind::Idle;
  std::string binding_id;  // set while Recording
};

struct MuteState {
  bool muted_by_us = false;
  std::optional<bool> previous_muted;
};

struct CachedInputDevice {
  std::string name;
  InputDevice device;
};

struct ResolvedInputDevice {
  std::optional<std::string> missing_name;
  std::optional<InputDevice> device;  // none: the system default input
};

struct StartedRecording {
  std::shared_ptr<fw::Channel<Ready>> ready;
  uint64_t session = 0;
};

// What the manager is built with besides the application.
struct AudioManagerOptions {
  RecorderEnv recorder_env;
  std::shared_ptr<LiveStreamTap> live_stream_tap;
  std::string pactl = kPactlPath;
  // Holds one folder per lid with a `state` file ("state:      closed").
  std::filesystem::path lid_dir = "/proc/acpi/button/lid";
  std::chrono::milliseconds idle_close_delay{30000};
};

// A recording of 1 to 15999 samples (under one second) padded with zeros to 20000 (1.25 s).
void pad_short_recording(std::vector<float>& samples);

// "30s", "1.25ms", "800µs".
std::string format_duration(std::chrono::nanoseconds d);

// The capture starts under way. Creating a thread waits while the dynamic loader is busy, and
// the voice detector's load spends much of its time there (ONNX Runtime): a load that has not
// begun yet waits until no capture is starting, so that a press gets its stream first.
class CaptureStarts {
 public:
  void begin();
  void end();
  void wait_none();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int starting_ = 0;
};

class AudioRecordingManager : public std::enable_shared_from_this<AudioRecordingManager> {
 public:
  // Opens the microphone at once in the always-on mode. An open that fails is logged and leaves the
  // stream closed; the next recording tries again.
  static std::shared_ptr<AudioRecordingManager> create(fw::App& app, AudioManagerOptions options = {});

  // `journal` false: no recovery journal (a voice memo keeps its own safety copy). The recording is
  // counted from the call: a source slow to start owes the time it took (see AudioRecorder::stop).
  fw::Result<StartedRecording> try_start_recording(const std::string& binding_id, VadMode mode, bool journal = true);
  std::optional<std::vector<float>> stop_recording(const std::string& binding_id, uint64_t cancel_token);
  void cancel_recording();
  void apply_mute();
  void remove_mute() { remove_mute_impl(true); }

  fw::Result<void> start_microphone_stream();
  void stop_microphone_stream();
  void schedule_idle_close();
  ResolvedInputDevice resolve_input_device(const AppSettings& settings);
  void clear_device_cache();
  fw::Result<void> ensure_vad();

  fw::Result<void> set_selected_channel(std::optional<uint16_t> channel);
  fw::Result<void> set_selected_device();
  fw::Result<void> set_microphone_mode(MicrophoneMode mode);
  fw::Result<void> set_vad_backend(VadBackend backend);

  std::atomic<bool> recording_active{false};
  std::atomic<uint64_t> cancel_generation{0};
  std::atomic<uint64_t> session_counter{0};

  // For inspection.
  bool is_stream_open();
  bool is_capturing();
  MicrophoneMode microphone_mode();
  RecordingState recording_state();
  MuteState mute_state();
  std::optional<CachedInputDevice> device_cache();
  std::optional<uint16_t> recorder_channel();  // none also without a recorder
  bool has_recorder();
  // The capture statistics of the last stopped recording; none without a recorder.
  std::optional<CaptureStats> capture_stats();

 private:
  AudioRecordingManager(fw::App& app, AudioManagerOptions options, MicrophoneMode mode);

  void remove_mute_impl(bool log);
  bool lid_closed();
  // Called with `stream_mu_` held.
  fw::Result<void> start_stream_locked();
  void stop_stream_locked();
  // The end of a recording in OnDemand: close now, or after the idle delay.
  void close_on_demand();
  // A microphone chosen during the recording that has just ended: the stream moves to it now.
  void apply_pending_device();
  fw::Result<std::unique_ptr<AudioRecorder>> build_for(VadBackend backend, const AppSettings& settings);

  fw::App& app_;
  AudioManagerOptions options_;
  std::shared_ptr<CaptureStarts> capture_starts_ = std::make_shared<CaptureStarts>();

  std::mutex state_mu_;
  RecordingState state_;
  std::mutex mode_mu_;
  MicrophoneMode mode_;
  std::mutex recorder_mu_;
  std::unique_ptr<AudioRecorder> recorder_;
  std::mutex stream_mu_;
  bool stream_open_ = false;
  std::mutex capturing_mu_;
  bool capturing_ = false;
  std::mutex mute_mu_;
  MuteState mute_;
  std::atomic<uint64_t> idle_close_generation_{0};
  std::atomic<bool> device_change_pending_{false};
  std::mutex cache_mu_;
  std::optional<CachedInputDevice> cache_;
};

}  // namespace tivok
