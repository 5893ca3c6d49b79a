#include "audio_toolkit/audio/capture_stream.h"

#include <chrono>

#include "base/log.h"
#include "base/quoted.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("audio_toolkit::audio::capture");
using Clock = std::chrono::steady_clock;

float to_f32(float x) { return x; }
float to_f32(int16_t x) { return static_cast<float>(x) / 32768.0f; }
float to_f32(int32_t x) { return static_cast<float>(static_cast<double>(x) / 2147483648.0); }
float to_f32(int8_t x) { return static_cast<float>(x) / 128.0f; }
float to_f32(uint8_t x) { return static_cast<float>(static_cast<int8_t>(x ^ 0x80)) / 128.0f; }

template <class T>
void capture(CaptureState& s, const T* data, size_t samples) {
  auto& c = *s.control;
  bool requested = c.pause_requested.load(std::memory_order_acquire);
  if (requested && c.pause_acknowledged.load(std::memory_order_acquire)) return;
  const size_t ch = s.channels;
  const size_t frames = samples / ch;
  const size_t n = std::min(frames, s.ring->free_slots());
  for (size_t f = 0; f < n; ++f) {
    const T* frame = data + f * ch;
    float v;
    if (ch == 1) {
      v = to_f32(frame[0]);
    } else if (s.use_selected) {
      v = to_f32(frame[s.selected]);
    } else {
      float sum = 0.0f;
      for (size_t i = 0; i < ch; ++i) sum += to_f32(frame[i]);
      v = sum / static_cast<float>(ch);
    }
    s.ring->put(f, v);
  }
  s.ring->publish(n);
  if (n < frames) c.dropped_samples.fetch_add(frames - n, std::memory_order_relaxed);
  if (c.pause_requested.load(std::memory_order_acquire)) c.pause_acknowledged.store(true, std::memory_order_release);
}

int rank(InputSampleFormat f) {
  switch (f) {
    case InputSampleFormat::F32: return 4;
    case InputSampleFormat::I16: return 3;
    case InputSampleFormat::I32: return 2;
    default: return 1;
  }
}

std::string duration_text(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 0) us = 0;
  if (us < 1000) return fmt::format("{}µs", us);
  if (us < 10'000'000) return fmt::format("{:.1f}ms", us / 1000.0);
  return fmt::format("{:.2f}s", us / 1e6);
}

}  // namespace

void capture_callback_f32(CaptureState& s, const float* d, size_t n) { capture(s, d, n); }
void capture_callback_i16(CaptureState& s, const int16_t* d, size_t n) { capture(s, d, n); }
void capture_callback_i32(CaptureState& s, const int32_t* d, size_t n) { capture(s, d, n); }
void capture_callback_i8(CaptureState& s, const int8_t* d, size_t n) { capture(s, d, n); }
void capture_callback_u8(CaptureState& s, const uint8_t* d, size_t n) { capture(s, d, n); }
void stream_error_callback(std::atomic<bool>& stream_failed) { stream_failed.store(true, std::memory_order_release); }

fw::Result<InputConfig> choose_input_config(const InputDevice& device) {
  auto& host = platform::audio::host();
  FW_TRY_ASSIGN(InputConfig def, host.default_input_config(device.id));
  auto ranges = host.supported_input_configs(device.id);
  if (!ranges.ok()) {
    fw::log::warn(kTarget, "Could not enumerate input configs ({}), using device default", ranges.error());
    return def;
  }
  const InputConfigRange* chosen = nullptr;
  for (const auto& r : *ranges) {
    if (r.min_sample_rate > def.sample_rate || def.sample_rate > r.max_sample_rate) continue;
    if (!chosen || rank(r.sample_format) > rank(chosen->sample_format)) chosen = &r;
  }
  if (!chosen) {
    fw::log::warn(kTarget, "No supported config matched device default rate {}, using default config",
                  def.sample_rate);
    return def;
  }
  return InputConfig{chosen->channels, def.sample_rate, chosen->buffer_size, chosen->sample_format};
}

fw::Result<OpenedInputStream> open_input_stream(const InputDevice& device, InputConfigCache& cache,
                                                std::optional<uint16_t> selected_channel,
                                                std::shared_ptr<CaptureControl> control,
                                                std::shared_ptr<std::atomic<bool>> stream_failed,
                                                double latency) {
  auto t0 = Clock::now();
  auto name_r = device_name(device);
  std::string name = name_r.ok() ? *name_r : std::string();
  std::optional<InputConfig> config;
  bool cached = false;
  {
    std::lock_guard lock(cache.mu);
    if (cache.entry && !name.empty() && cache.entry->device_name == name) {
      config = cache.entry->config;
      cached = true;
    }
  }
  if (!config) {
    auto chosen = choose_input_config(device);
    if (!chosen.ok()) return fw::err("Failed to fetch preferred config: {}", chosen.error());
    config = *chosen;
  }
  auto fetch_time = Clock::now() - t0;
  const InputConfig cfg = *config;

  auto name2 = device_name(device);
  fw::log::info(kTarget, "Using device: {}\nSample rate: {}\nChannels: {}\nFormat: {}",
                name2.ok() ? fw::quoted(*name2) : name2.error(), cfg.sample_rate, cfg.channels,
                platform::audio::format_name(cfg.sample_format));

  CaptureState state;
  state.control = std::move(control);
  state.channels = std::max<uint16_t>(cfg.channels, 1);
  if (selected_channel && *selected_channel < cfg.channels) {
    fw::log::info(kTarget, "Using selected input channel: {}", *selected_channel + 1);
    state.use_selected = true;
    state.selected = *selected_channel;
  } else if (selected_channel) {
    fw::log::warn(kTarget,
                  "Selected input channel {} is out of range for a {}-channel device; averaging all channels "
                  "instead",
                  *selected_channel + 1, cfg.channels);
  } else {
    fw::log::info(kTarget, "Averaging all {} input channels", cfg.channels);
  }

  auto t1 = Clock::now();
  using F = InputSampleFormat;
  const F f = cfg.sample_format;
  if (f != F::I8 && f != F::I16 && f != F::I32 && f != F::U8 && f != F::F32)
    return fw::err("Unsupported sample format: {}", platform::audio::format_name(f));

  // Two seconds at the device rate; the vector is written in full (zeros) before the stream runs.
  state.ring = std::make_shared<SampleRing>(2 * static_cast<size_t>(cfg.sample_rate));

  platform::audio::DataCallback data;
  auto st = std::make_shared<CaptureState>(state);
  switch (f) {
    case F::F32: data = [st](const void* p, size_t n) { capture_callback_f32(*st, static_cast<const float*>(p), n); }; break;
    case F::I16: data = [st](const void* p, size_t n) { capture_callback_i16(*st, static_cast<const int16_t*>(p), n); }; break;
    case F::I32: data = [st](const void* p, size_t n) { capture_callback_i32(*st, static_cast<const int32_t*>(p), n); }; break;
    case F::I8: data = [st](const void* p, size_t n) { capture_callback_i8(*st, static_cast<const int8_t*>(p), n); }; break;
    default: data = [st](const void* p, size_t n) { capture_callback_u8(*st, static_cast<const uint8_t*>(p), n); }; break;
  }
  platform::audio::InputStreamRequest req{device.id, cfg.channels, cfg.sample_rate, f, !device.is_default, latency};
  auto built = platform::audio::host().build_input_stream(
      req, std::move(data), [stream_failed](const std::string&) { stream_error_callback(*stream_failed); });
  if (!built.ok()) return fw::err("Failed to build input stream: {}", built.error());
  auto t2 = Clock::now();
  auto stream = std::move(*built);
  if (auto p = stream->play(); !p.ok()) return fw::err("Failed to start microphone stream: {}", p.error());
  auto t3 = Clock::now();
  fw::log::debug(kTarget, "mic worker init: fetch_config={} (cached={}) build_stream={} play={}",
                 duration_text(fetch_time), cached, duration_text(t2 - t1), duration_text(t3 - t2));
  if (!cached && !name.empty()) {
    std::lock_guard lock(cache.mu);
    cache.entry = InputConfigCache::Entry{name, cfg};
  }
  return OpenedInputStream{std::move(stream), cfg.sample_rate, st->ring};
}

}  // namespace tivok
