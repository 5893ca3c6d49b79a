/*
 * Declares the command bodies as plain typed functions, so they can be called without a
 * CommandCall; register_audio_commands ties them to their command names.
 */
#pragma once
// The interface commands for microphones, output devices, the microphone mode, input channels and
// the feedback sounds.
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace fw {
class App;
}

namespace tivok {

struct AudioDevice {
  // "default" in the entry that stands for the system's choice, otherwise the index from the
  // device listing.
  std::string index;
  std::string name;
  // Set only for that added first entry, never for a real device.
  bool is_default = false;
};

struct CustomSounds {
  // Whether custom_start.wav exists in the app's data folder; `stop` stands for custom_stop.wav.
  bool start = false;
  bool stop = false;
};

fw::Result<void> update_microphone_mode(fw::App& app, bool always_on);
bool get_microphone_mode(fw::App& app);
fw::Result<std::vector<AudioDevice>> get_available_microphones();
fw::Result<void> set_selected_microphone(fw::App& app, const std::string& device_name);
std::string get_selected_microphone(fw::App& app);
fw::Result<std::vector<AudioDevice>> get_available_output_devices();
fw::Result<void> set_selected_output_device(fw::App& app, const std::string& device_name);
std::string get_selected_output_device(fw::App& app);
void play_test_sound(fw::App& app, const std::string& sound_type);
CustomSounds check_custom_sounds();
fw::Result<void> set_clamshell_microphone(fw::App& app, const std::string& device_name);
std::string get_clamshell_microphone(fw::App& app);
bool is_recording(fw::App& app);
fw::Result<uint32_t> get_microphone_channels(const std::string& device_name);
// An empty `channel` is a valid choice and is stored as such.
fw::Result<void> set_selected_channel(fw::App& app, std::optional<uint16_t> channel);

void register_audio_commands(fw::App& app);

}  // namespace tivok
