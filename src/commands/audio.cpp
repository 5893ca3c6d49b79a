/*
 * Backs the interface's audio commands: microphone and output device choice, microphone mode,
 * input channel, recording state and the feedback sounds. register_audio_commands binds command
 * names to typed functions, which read or change the stored settings and, for the microphone mode,
 * the selected microphone and the channel, also call the app's AudioRecordingManager. Device
 * listing and those recorder calls run on the blocking pool while the caller waits. In the
 * settings a device choice is an optional name; towards the interface an unset one is the word
 * "default". Microphone mode and selected microphone are stored before the recorder is told, the
 * channel after it.
 */
#include "commands/audio.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <future>

#include "audio_feedback.h"
#include "audio_toolkit/audio/device.h"
#include "base/ascii.h"
#include "fw/app.h"
#include "base/log.h"
#include "base/thread_pool.h"
#include "managers/audio/recording_manager.h"
#include "settings/data_dir.h"
#include "settings/store.h"
#include "log_target.h"

namespace tivok {
namespace {

// Shared by the log lines of this namespace, which go out as warnings.
constexpr const char* kTarget = TIVOK_LOG_TARGET("commands::audio");
using nlohmann::json;

// Runs `work` on the blocking pool and waits; a part that throws fails with the join text.
template <class F>
auto on_blocking_pool(F work) -> decltype(work()) {
  using R = decltype(work());
  // get() blocks until the work is done and rethrows what it threw, so callers may capture their
  // locals by reference. An error that the work returns as a Result passes through unchanged. The
  // prefix written below is matched literally by update_microphone_mode, set_selected_microphone
  // and set_selected_channel, so its wording has to change in all of them together.
  try {
    return fw::runtime().submit(std::move(work)).get();
  } catch (const std::exception& e) {
    return R(fw::err("audio task join failed: {}", e.what()));
  }
}

// Looks the manager up at each call and turns an absent one into an ordinary error, which the
// callers then prefix with what they were trying to do.
fw::Result<std::shared_ptr<AudioRecordingManager>> manager_of(fw::App& app) {
  auto m = app.try_state<AudioRecordingManager>();
  if (!m) return fw::err("the recording manager is not available");
  return m;
}

// "default" (exactly) clears the choice.
std::optional<std::string> device_setting(const std::string& device_name) {
  // The comparison is case-sensitive: "default" is stored as no choice, while "Default" would be
  // stored as a device of that name.
  if (device_name == "default") return std::nullopt;
  return device_name;
}

// The inverse of device_setting: an unset choice goes back to the interface as "default", so the
// getters have no separate empty answer.
std::string device_answer(const std::optional<std::string>& setting) { return setting.value_or("default"); }

// Puts a made-up entry before the real devices. is_default marks that entry alone; a real device
// gets false even if the system currently uses it as its default. Two devices thus give three
// entries, and no devices still give one.
std::vector<AudioDevice> with_default_entry(const std::vector<InputDeviceInfo>& devices) {
  std::vector<AudioDevice> out{{"default", "Default", true}};
  for (const auto& d : devices) out.push_back({d.index, d.name, false});
  return out;
}

// Members in the record's order.
fw::RawJson to_json(const std::vector<AudioDevice>& devices) {
  // Made an array explicitly, since a JSON value that nothing was pushed to would be written as
  // null and not as an empty list.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["index"] = d.index;
    e["name"] = d.name;
    e["is_default"] = d.is_default;
    out.push_back(std::move(e));
  }
  return fw::RawJson{out.dump()};
}

// Drops whatever the update returns on success, so callers see either success or the store's
// error.
fw::Result<void> store(fw::App& app, const std::function<void(AppSettings&)>& change) {
  FW_TRY(settings_backend(&app).update(change));
  return {};
}

}  // namespace

fw::Result<void> update_microphone_mode(fw::App& app, bool always_on) {
  // Stored first: when this fails the recorder is not touched. When the recorder's switch fails
  // afterwards, the new setting remains stored and the caller gets the error.
  FW_TRY(store(app, [&](AppSettings& s) { s.always_on_microphone = always_on; }));
  auto r = on_blocking_pool([&]() -> fw::Result<void> {
    FW_TRY_ASSIGN(auto m, manager_of(app));
    return m->set_microphone_mode(always_on ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand);
  });
  // rfind with position 0 tests only the start of the text. "the recording manager is not
  // available" becomes "Failed to update microphone mode: the recording manager is not available",
  // while a join failure is returned without a second prefix.
  if (!r.ok() && r.error().rfind("audio task join failed: ", 0) != 0)
    return fw::err("Failed to update microphone mode: {}", r.error());
  return r;
}

bool get_microphone_mode(fw::App& app) { return load_settings(app).always_on_microphone; }

fw::Result<std::vector<AudioDevice>> get_available_microphones() {
  return on_blocking_pool([]() -> fw::Result<std::vector<AudioDevice>> {
    auto devices = list_input_devices();
    // A failed listing is an error and not a list holding the default entry alone, so the
    // interface can tell it from a machine without microphones.
    if (!devices.ok()) return fw::err("Failed to list audio devices: {}", devices.error());
    return with_default_entry(*devices);
  });
}

// During a recording the choice is stored and the recording keeps its microphone; the next one
// uses the new choice.
fw::Result<void> set_selected_microphone(fw::App& app, const std::string& device_name) {
  const std::optional<std::string> chosen = device_setting(device_name);
  // Has to come before the recorder call below, which is given no device name. A store error
  // returns here and leaves the recorder as it was.
  FW_TRY(store(app, [&](AppSettings& s) { s.selected_microphone = chosen; }));
  auto r = on_blocking_pool([&]() -> fw::Result<void> {
    FW_TRY_ASSIGN(auto m, manager_of(app));
    return m->set_selected_device();
  });
  if (r.ok()) return r;
  if (r.error().rfind("audio task join failed: ", 0) == 0) return r;
  return fw::err("Failed to update selected device: {}", r.error());
}

std::string get_selected_microphone(fw::App& app) { return device_answer(load_settings(app).selected_microphone); }

fw::Result<std::vector<AudioDevice>> get_available_output_devices() {
  return on_blocking_pool([]() -> fw::Result<std::vector<AudioDevice>> {
    auto devices = list_output_devices();
    if (!devices.ok()) return fw::err("Failed to list output devices: {}", devices.error());
    return with_default_entry(*devices);
  });
}

fw::Result<void> set_selected_output_device(fw::App& app, const std::string& device_name) {
  // Only the setting changes here; unlike the microphone choice, nothing is told to the recording
  // manager.
  return store(app, [&](AppSettings& s) { s.selected_output_device = device_setting(device_name); });
}

std::string get_selected_output_device(fw::App& app) {
  return device_answer(load_settings(app).selected_output_device);
}

void play_test_sound(fw::App& app, const std::string& sound_type) {
  // Exactly "start" and "stop" are accepted. Anything else is logged and dropped, and because the
  // function returns nothing, the interface still gets its null answer.
  if (sound_type != "start" && sound_type != "stop") {
    fw::log::warn(kTarget, "Unknown sound type: {}", sound_type);
    return;
  }
  const AppSettings settings = load_settings(app);
  auto path = sound_file_path(app, settings.sound_theme, sound_type == "start" ? SoundKind::Start : SoundKind::Stop);
  // Without a sound file for the theme nothing is played and nothing is reported.
  if (path) play_feedback_sound(app, *path);
}

CustomSounds check_custom_sounds() {
  auto dir = app_data_dir();
  if (!dir.ok()) return {};
  // The error_code overload keeps exists from throwing: a path that can't be examined counts as a
  // missing file. An unknown data folder likewise gives false for both sounds.
  std::error_code ec;
  CustomSounds out;
  out.start = std::filesystem::exists(*dir / "custom_start.wav", ec);
  out.stop = std::filesystem::exists(*dir / "custom_stop.wav", ec);
  return out;
}

fw::Result<void> set_clamshell_microphone(fw::App& app, const std::string& device_name) {
  return store(app, [&](AppSettings& s) { s.clamshell_microphone = device_setting(device_name); });
}

std::string get_clamshell_microphone(fw::App& app) { return device_answer(load_settings(app).clamshell_microphone); }

bool is_recording(fw::App& app) {
  auto m = app.try_state<AudioRecordingManager>();
  // False as well when no recording manager is there. The acquire load also makes visible what the
  // recorder wrote before a matching release store of the flag.
  return m && m->recording_active.load(std::memory_order_acquire);
}

// Answers the channel count of the device's default input configuration. A missing device is not
// an error: with no default input, or a name that is not in the list, the answer is 1. Errors are
// left for a failed listing and for a device whose configuration can't be read.
fw::Result<uint32_t> get_microphone_channels(const std::string& device_name) {
  return on_blocking_pool([&]() -> fw::Result<uint32_t> {
    auto& host = platform::audio::host();
    platform::audio::DeviceId id = 0;
    // Any ASCII case of the word counts here, unlike in device_setting, so "Default" also asks for
    // the system's input device.
    if (fw::ascii_iequals(device_name, "default")) {
      auto d = host.default_input_device();
      if (!d.ok()) return 1u;
      id = *d;
    } else {
      auto devices = list_input_devices();
      if (!devices.ok()) return fw::err("Failed to list audio devices: {}", devices.error());
      // Matches on the name, not on the index that the device list also carries. If two devices
      // share a name, the first one listed is used.
      auto it = std::find_if(devices->begin(), devices->end(), [&](const auto& d) { return d.name == device_name; });
      if (it == devices->end()) return 1u;
      id = it->device.id;
    }
    auto config = host.default_input_config(id);
    if (!config.ok()) return fw::err("Failed to get microphone config: {}", config.error());
    return static_cast<uint32_t>(config->channels);
  });
}

fw::Result<void> set_selected_channel(fw::App& app, std::optional<uint16_t> channel) {
  // Read before anything changes, since this is the value the recorder is put back to when storing
  // fails.
  const std::optional<uint16_t> previous = load_settings(app).selected_channel;
  // The recorder goes first, so a channel it refuses never reaches the settings.
  auto r = on_blocking_pool([&]() -> fw::Result<void> {
    FW_TRY_ASSIGN(auto m, manager_of(app));
    return m->set_selected_channel(channel);
  });
  if (!r.ok()) {
    if (r.error().rfind("audio task join failed: ", 0) == 0) return r;
    return fw::err("Failed to update channel selection: {}", r.error());
  }
  // With channel 0 stored and 1 requested, the recorder is on 1 by now; if the store fails it is
  // set to 0 again. The caller gets the store's error either way, and a failed step back is only
  // logged.
  if (auto saved = store(app, [&](AppSettings& s) { s.selected_channel = channel; }); !saved) {
    // Not stored: the recorder goes back to the channel the settings still name.
    auto back = on_blocking_pool([&]() -> fw::Result<void> {
      FW_TRY_ASSIGN(auto m, manager_of(app));
      return m->set_selected_channel(previous);
    });
    if (!back) fw::log::warn(kTarget, "Could not put back the input channel: {}", back.error());
    return saved;
  }
  return fw::ok();
}

// The functions that wait on the blocking pool are registered as Async. Modes and names have to
// agree with the command descriptions, or check_command_registry fails. The helpers `unit` and
// `devices` are captured by value because the handlers are kept after this function returns.
void register_audio_commands(fw::App& app) {
  using Mode = fw::CommandRegistry::Mode;
  auto& c = app.commands();
  auto unit = [](fw::Result<void> r) -> fw::Result<fw::CommandValue> {
    // The error is passed as an argument to "{}" and not as the format itself, so braces in its
    // text are left alone.
    if (!r.ok()) return fw::err("{}", r.error());
    return fw::CommandValue(json(nullptr));
  };
  auto devices = [](fw::Result<std::vector<AudioDevice>> r) -> fw::Result<fw::CommandValue> {
    if (!r.ok()) return fw::err("{}", r.error());
    return fw::CommandValue(to_json(*r));
  };
  c.add("update_microphone_mode", Mode::Async, [unit](fw::CommandCall& call) {
    return unit(update_microphone_mode(call.app(), call.arg<bool>("alwaysOn")));
  });
  c.add("get_microphone_mode", Mode::Sync, [](fw::CommandCall& call) -> fw::Result<fw::CommandValue> {
    return fw::CommandValue(json(get_microphone_mode(call.app())));
  });
  // A fixed answer without any lookup: the permission query is reported as unsupported, and each
  // access field as "unknown".
  c.add("get_windows_microphone_permission_status", Mode::Sync, [](fw::CommandCall&) -> fw::Result<fw::CommandValue> {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["supported"] = false;
    v["overall_access"] = "unknown";
    v["device_access"] = "unknown";
    v["app_access"] = "unknown";
    v["desktop_app_access"] = "unknown";
    return fw::CommandValue(fw::RawJson{v.dump()});
  });
  c.add("open_microphone_privacy_settings", Mode::Sync, [](fw::CommandCall&) -> fw::Result<fw::CommandValue> {
    return fw::err("Opening microphone privacy settings is only supported on Windows");
  });
  c.add("get_available_microphones", Mode::Async,
        [devices](fw::CommandCall&) { return devices(get_available_microphones()); });
  c.add("set_selected_microphone", Mode::Async, [unit](fw::CommandCall& call) {
    return unit(set_selected_microphone(call.app(), call.arg<std::string>("deviceName")));
  });
  c.add("get_selected_microphone", Mode::Sync, [](fw::CommandCall& call) -> fw::Result<fw::CommandValue> {
    return fw::CommandValue(json(get_selected_microphone(call.app())));
  });
  c.add("get_available_output_devices", Mode::Async,
        [devices](fw::CommandCall&) { return devices(get_available_output_devices()); });
  c.add("set_selected_output_device", Mode::Sync, [unit](fw::CommandCall& call) {
    return unit(set_selected_output_device(call.app(), call.arg<std::string>("deviceName")));
  });
  c.add("get_selected_output_device", Mode::Sync, [](fw::CommandCall& call) -> fw::Result<fw::CommandValue> {
    return fw::CommandValue(json(get_selected_output_device(call.app())));
  });
  c.add("play_test_sound", Mode::Async, [](fw::CommandCall& call) -> fw::Result<fw::CommandValue> {
    play_test_sound(call.app(), call.arg<std::string>("soundType"));
    return fw::CommandValue(json(nullptr));
  });
  c.add("check_custom_sounds", Mode::Sync, [](fw::CommandCall&) -> fw::Result<fw::CommandValue> {
    const CustomSounds s = check_custom_sounds();
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["start"] = s.start;
    v["stop"] = s.stop;
    return fw::CommandValue(fw::RawJson{v.dump()});
  });
  c.add("set_clamshell_microphone", Mode::Sync, [unit](fw::CommandCall& call) {
    return unit(set_clamshell_microphone(call.app(), call.arg<std::string>("deviceName")));
  });
  c.add("get_clamshell_microphone", Mode::Sync, [](fw::CommandCall& call) -> fw::Result<fw::CommandValue> {
    return fw::CommandValue(json(get_clamshell_microphone(call.app())));
  });
  c.add("is_recording", Mode::Sync, [](fw::CommandCall& call) -> fw::Result<fw::CommandValue> {
    return fw::CommandValue(json(is_recording(call.app())));
  });
  c.add("get_microphone_channels", Mode::Async, [](fw::CommandCall& call) -> fw::Result<fw::CommandValue> {
    auto r = get_microphone_channels(call.arg<std::string>("deviceName"));
    if (!r.ok()) return fw::err("{}", r.error());
    return fw::CommandValue(json(*r));
  });
  // The channel is optional: a call without one hands an empty value on to both the recorder and
  // the settings.
  c.add("set_selected_channel", Mode::Async, [unit](fw::CommandCall& call) {
    return unit(set_selected_channel(call.app(), call.opt_arg<uint16_t>("channel")));
  });
}

}  // namespace tivok
