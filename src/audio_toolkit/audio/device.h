#pragma once
// The machine's audio input devices: the list with positions, names and the default mark.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/audio_device.h"

namespace tivok {

struct InputDevice {
  platform::audio::DeviceId id = 0;
  // Opened as the system default input (such a stream is not watched for disappearance).
  bool is_default = false;
  bool operator==(const InputDevice&) const = default;
};

struct InputDeviceInfo {
  std::string index;
  std::string name;
  bool is_default = false;
  InputDevice device;
};

fw::Result<std::vector<InputDeviceInfo>> list_input_devices();
// Same, for devices that can play (feedback sounds).
fw::Result<std::vector<InputDeviceInfo>> list_output_devices();
fw::Result<std::string> device_name(const InputDevice& device);

}  // namespace tivok
