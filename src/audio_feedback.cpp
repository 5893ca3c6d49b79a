#include "audio_feedback.h"

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "audio_toolkit/audio/sound_decoder.h"
#include "fw/app.h"
#include "fw/app_threads.h"
#include "base/log.h"
#include "platform/audio_device.h"
#include "platform/playback_sink.h"
#include "settings/data_dir.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "utils/resources.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("audio_feedback");
namespace pa = platform::audio;

struct OutputChoice {
  pa::DeviceId device = 0;
  pa::StreamConfig config;
};

fw::Result<OutputChoice> default_output(pa::Host& host) {
  FW_TRY_ASSIGN(pa::DeviceId id, host.default_output_device());
  FW_TRY_ASSIGN(pa::StreamConfig config, host.default_output_config(id));
  return OutputChoice{id, config};
}

fw::Result<OutputChoice> choose_output(pa::Host& host, const std::optional<std::string>& wanted) {
  if (!wanted || *wanted == "Default") {
    fw::log::debug(kTarget, "Using default device");
    return default_output(host);
  }
  if (auto ids = host.devices(); ids.ok()) {
    for (pa::DeviceId id : *ids) {
      auto ranges = host.supported_output_configs(id);
      if (!ranges.ok() || ranges->empty()) continue;
      FW_TRY_ASSIGN(std::string name, host.device_name(id));
      if (name != *wanted) continue;
      FW_TRY_ASSIGN(pa::StreamConfig config, host.default_output_config(id));
      return OutputChoice{id, config};
    }
  }
  fw::log::warn(kTarget, "Device '{}' not found, using default device", *wanted);
  return default_output(host);
}

}  // namespace

std::optional<std::filesystem::path> sound_file_path(fw::App& app, SoundTheme theme, SoundKind kind) {
  if (theme == SoundTheme::Custom) {
    auto dir = app_data_dir();
    if (!dir.ok()) return std::nullopt;
    return *dir / (kind == SoundKind::Start ? "custom_start.wav" : "custom_stop.wav");
  }
  const char* name = theme == SoundTheme::Marimba ? "marimba" : "pop";
  const std::string relative = kind == SoundKind::Start ? fmt::format("resources/{}_start.wav", name)
                                                        : fmt::format("resources/{}_stop.wav", name);
  auto path = resolve_resource(app, relative);
  if (!path.ok()) return std::nullopt;
  return *path;
}

fw::Result<void> play_sound_on_device(fw::App& app, const std::filesystem::path& path) {
  const AppSettings settings = load_settings_without_keys(app);
  pa::Host& host = pa::host();
  FW_TRY_ASSIGN(OutputChoice out, choose_output(host, settings.selected_output_device));

  auto sink = std::make_shared<pa::PlaybackSink>();
  const uint16_t channels = std::max<uint16_t>(out.config.channels, 1);
  FW_TRY_ASSIGN(auto stream, host.build_output_stream({out.device, channels, out.config.sample_rate},
                                                      [sink](float* buf, size_t n) { sink->fill(buf, n); }));
  FW_TRY(stream->play());
  FW_TRY_ASSIGN(std::vector<float> samples, decode_sound_file(path, out.config.sample_rate, channels));
  // The volume goes on before the first sample is queued, so no block plays at full level.
  sink->set_volume(settings.audio_feedback_volume);
  sink->append(samples);
  sink->wait_until_played();
  stream.reset();
  return fw::ok();
}

void play_feedback_sound(fw::App& app, const std::filesystem::path& path) {
  if (auto r = play_sound_on_device(app, path); !r.ok())
    fw::log::error(kTarget, "Failed to play sound '{}': {}", path.string(), r.error());
}

void spawn_feedback_sound(fw::App& app, const std::filesystem::path& path) {
  fw::app_threads(app).spawn([&app, path] { play_feedback_sound(app, path); });
}

}  // namespace tivok
