// The audio device layer on PortAudio. Device ids are PortAudio device indices.
#include <portaudio.h>

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "platform/audio_device.h"

namespace platform::audio {
namespace {

constexpr const char* kTarget = "platform::audio::portaudio";

fw::Result<void> initialise() {
  static std::once_flag once;
  static PaError status = paNoError;
  std::call_once(once, [] { status = Pa_Initialize(); });
  if (status != paNoError) return fw::err("PortAudio: {}", Pa_GetErrorText(status));
  return fw::ok();
}

fw::Result<const PaDeviceInfo*> info_of(DeviceId device) {
  FW_TRY(initialise());
  if (device >= static_cast<DeviceId>(std::max(Pa_GetDeviceCount(), 0))) return fw::err("no audio device with id {}", device);
  const PaDeviceInfo* info = Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(device));
  if (!info) return fw::err("no audio device with id {}", device);
  return info;
}

PaSampleFormat pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return paFloat32;
    case SampleFormat::I16: return paInt16;
    case SampleFormat::I32: return paInt32;
    case SampleFormat::I8: return paInt8;
    case SampleFormat::U8: return paUInt8;
    case SampleFormat::I24: return paInt24;
    default: return 0;
  }
}

fw::Result<void> pa_result(PaError e) {
  if (e != paNoError) return fw::err("{}", Pa_GetErrorText(e));
  return fw::ok();
}

class PaInputStream : public InputStream {
 public:
  PaInputStream(DataCallback data, ErrorCallback error, uint16_t channels)
      : data_(std::move(data)), error_(std::move(error)), channels_(channels) {}
  ~PaInputStream() override {
    if (stream_) {
      stopping_ = true;
      Pa_StopStream(stream_);
      Pa_CloseStream(stream_);
    }
  }
  fw::Result<void> open(const InputStreamRequest& r) {
    PaStreamParameters p{};
    p.device = static_cast<PaDeviceIndex>(r.device);
    p.channelCount = r.channels;
    p.sampleFormat = pa_format(r.sample_format);
    if (p.sampleFormat == 0) return fw::err("unsupported sample format {}", format_name(r.sample_format));
    const PaDeviceInfo* info = Pa_GetDeviceInfo(p.device);
    p.suggestedLatency = r.latency > 0 ? r.latency : info ? info->defaultLowInputLatency : 0.02;
    // The host's own block size: fixed 10 ms blocks arrive in bursts through ALSA's pulse plugin
    // (gaps up to 100 ms), which delays the first buffer of a recording.
    PaError e = Pa_OpenStream(&stream_, &p, nullptr, r.sample_rate, paFramesPerBufferUnspecified, paNoFlag,
                              &PaInputStream::callback, this);
    if (e != paNoError) {
      stream_ = nullptr;
      return fw::err("{}", Pa_GetErrorText(e));
    }
    Pa_SetStreamFinishedCallback(stream_, &PaInputStream::finished);
    return fw::ok();
  }
  fw::Result<void> play() override { return pa_result(Pa_StartStream(stream_)); }

 private:
  static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags flags, void* user) {
    auto* self = static_cast<PaInputStream*>(user);
    if (!input || (flags & paInputOverflow) != 0) {
      if (!self->reported_.exchange(true)) self->error_("the input block could not be processed");
      if (!input) return paContinue;
    }
    self->data_(input, frames * self->channels_);
    return paContinue;
  }
  // The stream ended without being stopped by us: the device went away.
  static void finished(void* user) {
    auto* self = static_cast<PaInputStream*>(user);
    if (!self->stopping_ && !self->reported_.exchange(true)) self->error_("the input device stopped");
  }

  DataCallback data_;
  ErrorCallback error_;
  uint16_t channels_;
  PaStream* stream_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reported_{false};
};

class PaOutputStream : public OutputStream {
 public:
  PaOutputStream(FillCallback fill, uint16_t channels) : fill_(std::move(fill)), channels_(channels) {}
  ~PaOutputStream() override {
    if (stream_) {
      Pa_StopStream(stream_);  // plays out the buffers already handed over
      Pa_CloseStream(stream_);
    }
  }
  fw::Result<void> open(const OutputStreamRequest& r) {
    PaStreamParameters p{};
    p.device = static_cast<PaDeviceIndex>(r.device);
    p.channelCount = r.channels;
    p.sampleFormat = paFloat32;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(p.device);
    p.suggestedLatency = info ? info->defaultLowOutputLatency : 0.05;
    PaError e = Pa_OpenStream(&stream_, nullptr, &p, r.sample_rate, paFramesPerBufferUnspecified, paNoFlag,
                              &PaOutputStream::callback, this);
    if (e != paNoError) {
      stream_ = nullptr;
      return fw::err("{}", Pa_GetErrorText(e));
    }
    return fw::ok();
  }
  fw::Result<void> play() override { return pa_result(Pa_StartStream(stream_)); }

 private:
  static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PaOutputStream*>(user);
    self->fill_(static_cast<float*>(output), frames * self->channels_);
    return paContinue;
  }

  FillCallback fill_;
  uint16_t channels_;
  PaStream* stream_ = nullptr;
};

class PortAudioHost : public Host {
 public:
  fw::Result<DeviceId> default_input_device() override {
    FW_TRY(initialise());
    PaDeviceIndex d = Pa_GetDefaultInputDevice();
    if (d == paNoDevice) return fw::err("no default input device");
    return static_cast<DeviceId>(d);
  }
  fw::Result<DeviceId> default_output_device() override {
    FW_TRY(initialise());
    PaDeviceIndex d = Pa_GetDefaultOutputDevice();
    if (d == paNoDevice) return fw::err("no default output device");
    return static_cast<DeviceId>(d);
  }
  fw::Result<std::vector<DeviceId>> devices() override {
    FW_TRY(initialise());
    PaDeviceIndex n = Pa_GetDeviceCount();
    if (n < 0) return fw::err("PortAudio: {}", Pa_GetErrorText(n));
    std::vector<DeviceId> out;
    for (PaDeviceIndex i = 0; i < n; ++i) out.push_back(static_cast<DeviceId>(i));
    return out;
  }
  fw::Result<std::string> device_name(DeviceId device) override {
    FW_TRY_ASSIGN(auto* info, info_of(device));
    return std::string(info->name ? info->name : "");
  }
  fw::Result<StreamConfig> default_input_config(DeviceId device) override {
    FW_TRY_ASSIGN(auto* info, info_of(device));
    if (info->maxInputChannels <= 0) return fw::err("the device cannot capture");
    // PortAudio converts to any format; the device's own channel count capped at stereo.
    return StreamConfig{static_cast<uint16_t>(std::min(info->maxInputChannels, 2)),
                        static_cast<uint32_t>(info->defaultSampleRate), {}, SampleFormat::F32};
  }
  fw::Result<std::vector<ConfigRange>> supported_input_configs(DeviceId device) override {
    FW_TRY_ASSIGN(auto* info, info_of(device));
    if (info->maxInputChannels <= 0) return std::vector<ConfigRange>{};
    auto rate = static_cast<uint32_t>(info->defaultSampleRate);
    return std::vector<ConfigRange>{
        {static_cast<uint16_t>(std::min(info->maxInputChannels, 2)), rate, rate, {}, SampleFormat::F32}};
  }
  fw::Result<std::vector<ConfigRange>> supported_output_configs(DeviceId device) override {
    FW_TRY_ASSIGN(auto* info, info_of(device));
    if (info->maxOutputChannels <= 0) return std::vector<ConfigRange>{};
    auto rate = static_cast<uint32_t>(info->defaultSampleRate);
    return std::vector<ConfigRange>{
        {static_cast<uint16_t>(std::min(info->maxOutputChannels, 2)), rate, rate, {}, SampleFormat::F32}};
  }
  fw::Result<std::unique_ptr<InputStream>> build_input_stream(const InputStreamRequest& request, DataCallback data,
                                                              ErrorCallback error) override {
    FW_TRY(info_of(request.device));
    auto stream = std::make_unique<PaInputStream>(std::move(data), std::move(error), request.channels);
    FW_TRY(stream->open(request));
    fw::log::debug(kTarget, "input stream opened on device {}", request.device);
    return std::unique_ptr<InputStream>(std::move(stream));
  }
  fw::Result<StreamConfig> default_output_config(DeviceId device) override {
    FW_TRY_ASSIGN(auto* info, info_of(device));
    if (info->maxOutputChannels <= 0) return fw::err("the device cannot play");
    return StreamConfig{static_cast<uint16_t>(std::min(info->maxOutputChannels, 2)),
                        static_cast<uint32_t>(info->defaultSampleRate), {}, SampleFormat::F32};
  }
  fw::Result<std::unique_ptr<OutputStream>> build_output_stream(const OutputStreamRequest& request,
                                                                FillCallback fill) override {
    FW_TRY(info_of(request.device));
    auto stream = std::make_unique<PaOutputStream>(std::move(fill), request.channels);
    FW_TRY(stream->open(request));
    fw::log::debug(kTarget, "output stream opened on device {}", request.device);
    return std::unique_ptr<OutputStream>(std::move(stream));
  }
};

}  // namespace

std::shared_ptr<Host> make_portaudio_host() { return std::make_shared<PortAudioHost>(); }

}  // namespace platform::audio
