#pragma once
// Compute choices: the speech library's back ends and devices, the GPU list offered to the
// settings screen, and the process-wide ONNX accelerator preference.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "settings/enums.h"
#include "vocrin_cpp/vocrin_binding.h"

namespace fw {
class App;
}

namespace tivok {

struct GpuDeviceOption {
  std::string id;
  std::string name;
  uint64_t total_vram_mb = 0;
};

struct AvailableAccelerators {
  std::vector<std::string> vocrin;
  std::vector<std::string> ort;
  std::vector<GpuDeviceOption> gpu_devices;
};
nlohmann::ordered_json to_json(const AvailableAccelerators& a);

const char* log_name(VocrinAcceleratorSetting s);
const char* log_name(OrtAcceleratorSetting s);
const char* backend_log_name(vocrin_cpp::VocrinBackend b);

void init_vocrin_backends();
void log_compute_devices();
void log_compute_devices_thread();
// Logs the speech library's preference and stores the ONNX one.
void apply_accelerator_settings(fw::App& app);
AvailableAccelerators get_available_accelerators();

std::string device_identity_json(const vocrin_cpp::VocrinDeviceInfo& device);
fw::Result<vocrin_cpp::VocrinDeviceInfo> select_device_by_index(uint32_t index,
                                                                const std::vector<vocrin_cpp::VocrinDeviceInfo>& devices);
std::optional<vocrin_cpp::VocrinDeviceInfo> select_stored_gpu_device(
    VocrinAcceleratorSetting accelerator, const std::optional<std::string>& stored,
    const std::vector<vocrin_cpp::VocrinDeviceInfo>& devices);

}  // namespace tivok
