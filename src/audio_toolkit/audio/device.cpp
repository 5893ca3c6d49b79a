/*
 * Lists the platform host's devices that can capture or play. Both public lists run one template
 * and differ in the two lambdas they hand it: the test for a usable device, which wants at least
 * one supported configuration, and the lookup of the default.
 */
#include "audio_toolkit/audio/device.h"

#include <optional>

namespace tivok {
namespace {

using platform::audio::DeviceId;
using platform::audio::Host;

template <class CanUse, class DefaultOf>
fw::Result<std::vector<InputDeviceInfo>> list_devices(Host& host, CanUse can_use, DefaultOf default_of) {
  std::optional<std::string> default_name;
  // A failed default lookup leaves the list whole with no entry marked, while a failed devices()
  // ends the call.
  if (auto d = default_of(host); d.ok()) {
    if (auto n = host.device_name(*d); n.ok()) default_name = *n;
  }
  FW_TRY_ASSIGN(auto ids, host.devices());
  std::vector<InputDeviceInfo> out;
  for (DeviceId id : ids) {
    if (!can_use(host, id)) continue;
    auto n = host.device_name(id);
    std::string name = n.ok() ? *n : "Unknown";
    bool is_default = default_name && *default_name == name;
    // The index counts usable devices: if the second of three ids is skipped, the third gets "1".
    out.push_back({std::to_string(out.size()), std::move(name), is_default, InputDevice{id, false}});
  }
  return out;
}

}  // namespace

fw::Result<std::vector<InputDeviceInfo>> list_input_devices() {
  return list_devices(
      platform::audio::host(),
      [](Host& h, DeviceId id) {
        auto r = h.supported_input_configs(id);
        return r.ok() && !r->empty();
      },
      [](Host& h) { return h.default_input_device(); });
}

fw::Result<std::vector<InputDeviceInfo>> list_output_devices() {
  return list_devices(
      platform::audio::host(),
      [](Host& h, DeviceId id) {
        auto r = h.supported_output_configs(id);
        return r.ok() && !r->empty();
      },
      [](Host& h) { return h.default_output_device(); });
}

fw::Result<std::string> device_name(const InputDevice& device) {
  return platform::audio::host().device_name(device.id);
}

}  // namespace tivok
