/*
 * Connects the accelerator settings with the compute devices the machine reports. A GPU is offered
 * to the user under an identity string built from its backend and its id or name; that string is
 * later compared with the stored choice to find the device again. The GPU list is read once per
 * process, while the two selection functions work on the device list their caller passes in.
 */
#include "managers/transcription/accelerators.h"

#include <mutex>

#include "base/log.h"
#include "session/session.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("managers::transcription");

bool is_gpu(const vocrin_cpp::VocrinDeviceInfo& d) { return d.type == 1 || d.type == 2; }
}  // namespace

nlohmann::ordered_json to_json(const AvailableAccelerators& a) {
  nlohmann::ordered_json j;
  j["vocrin"] = a.vocrin;
  j["ort"] = a.ort;
  // Set to an array up front so that a machine without a GPU yields [] and not null.
  j["gpu_devices"] = nlohmann::ordered_json::array();
  for (const auto& d : a.gpu_devices) {
    nlohmann::ordered_json o;
    o["id"] = d.id;
    o["name"] = d.name;
    o["total_vram_mb"] = d.total_vram_mb;
    j["gpu_devices"].push_back(o);
  }
  return j;
}

const char* log_name(VocrinAcceleratorSetting s) {
  switch (s) {
    case VocrinAcceleratorSetting::Auto: return "Auto";
    case VocrinAcceleratorSetting::Cpu: return "Cpu";
    case VocrinAcceleratorSetting::Gpu: return "Gpu";
  }
  // Reached only by a value outside the enumerators, which is then logged as automatic.
  return "Auto";
}

const char* log_name(OrtAcceleratorSetting s) {
  switch (s) {
    case OrtAcceleratorSetting::Auto: return "auto";
    case OrtAcceleratorSetting::Cpu: return "cpu";
    case OrtAcceleratorSetting::Cuda: return "cuda";
    case OrtAcceleratorSetting::Directml: return "directml";
    case OrtAcceleratorSetting::Rocm: return "rocm";
  }
  return "auto";
}

const char* backend_log_name(vocrin_cpp::VocrinBackend b) {
  using B = vocrin_cpp::VocrinBackend;
  switch (b) {
    case B::Auto: return "Auto";
    case B::Cpu: return "Cpu";
    case B::CpuAccel: return "CpuAccel";
    case B::Metal: return "Metal";
    case B::Vulkan: return "Vulkan";
    case B::Cuda: return "Cuda";
    case B::Rocm: return "Rocm";
  }
  return "Auto";
}

// The log callback is installed first so that messages from the initialisation itself are
// forwarded. A failure is logged and not passed on to the caller.
void init_vocrin_backends() {
  vocrin_log_set(vocrin_cpp::forward_library_log, nullptr);
  vocrin_status st = vocrin_init_backends_default();
  if (st != VOCRIN_STATUS_OK)
    fw::log::warn(kLog, "Failed to initialize vocrin backends: {}",
                  vocrin_cpp::VocrinError::from_status(st, "init_backends_default").display());
}

void log_compute_devices() {
  // The devices are enumerated even when Info logging is off; only building the text is skipped.
  auto devices = vocrin_cpp::VocrinDeviceInfo::enumerate();
  if (!fw::log::enabled(fw::log::Level::Info, kLog)) return;
  std::string joined;
  for (const auto& d : devices) joined += (joined.empty() ? "" : ", ") + d.name + " (" + d.backend + ")";
  fw::log::info(kLog, "vocrin initialized with {} compute device(s): [{}]", devices.size(), joined);
}

// The second call is made for its side effect: it fills the GPU list, so later callers need not
// wait for the enumeration.
void log_compute_devices_thread() {
  log_compute_devices();
  (void)get_available_accelerators();
}

void apply_accelerator_settings(fw::App& app) {
  AppSettings s = load_settings_without_keys(app);
  fw::log::info(kLog, "vocrin accelerator preference: {} (applied on next model load)", log_name(s.vocrin_accelerator));
  // The cast goes by number, so both enums must keep the same order. This setting is handed over
  // at once, whereas the vocrin preference is only logged here.
  asr_onnx::session::set_accelerator(static_cast<asr_onnx::session::OnnxAccelerator>(s.ort_accelerator));
  fw::log::info(kLog, "ORT accelerator set to: {}", log_name(s.ort_accelerator));
}

// The tag "id" or "name" keeps an id from matching an equal name: backend "Vulkan" with name
// "GPU0" and no id gives ["Vulkan","name","GPU0"]. Stored choices are compared with this text, so
// changing its form would make them stop matching.
std::string device_identity_json(const vocrin_cpp::VocrinDeviceInfo& d) {
  nlohmann::json a = nlohmann::json::array();
  a.push_back(d.backend);
  if (d.device_id) {
    a.push_back("id");
    a.push_back(*d.device_id);
  } else {
    a.push_back("name");
    a.push_back(d.name);
  }
  return a.dump();
}

AvailableAccelerators get_available_accelerators() {
  static std::once_flag once;
  static std::vector<GpuDeviceOption> gpus;
  // Runs once even with several callers at a time; the others wait for it. A GPU that appears
  // later is not listed until the next start. The shift divides by 1048576, so 8589934592 becomes
  // 8192.
  std::call_once(once, [] {
    for (const auto& d : vocrin_cpp::VocrinDeviceInfo::enumerate())
      if (is_gpu(d)) gpus.push_back({device_identity_json(d), d.description.empty() ? d.name : d.description,
                                     d.memory_total >> 20});
  });
  // The first two lists are fixed; only the GPUs depend on the machine.
  return {{"auto", "cpu", "gpu"}, {"cpu"}, gpus};
}

fw::Result<vocrin_cpp::VocrinDeviceInfo> select_device_by_index(uint32_t index,
                                                                const std::vector<vocrin_cpp::VocrinDeviceInfo>& devices) {
  for (const auto& d : devices) {
    // Devices without an index cannot be chosen this way. The first match decides: it is returned
    // or refused, and the search does not go on to another device.
    if (!d.index || static_cast<uint32_t>(*d.index) != index) continue;
    if (d.type == 0 || is_gpu(d)) return d;
    return fw::err("Device index {} ({}) cannot host a model", index, d.backend);
  }
  return fw::err("No compute device with index {} (see --list-devices)", index);
}

std::optional<vocrin_cpp::VocrinDeviceInfo> select_stored_gpu_device(
    VocrinAcceleratorSetting accelerator, const std::optional<std::string>& stored,
    const std::vector<vocrin_cpp::VocrinDeviceInfo>& devices) {
  // Without a GPU preference or a stored choice there is nothing to look for, so no warning is
  // logged.
  if (accelerator != VocrinAcceleratorSetting::Gpu || !stored) return std::nullopt;
  for (const auto& d : devices)
    if (is_gpu(d) && device_identity_json(d) == *stored) return d;
  // The stored choice is not changed here, so the device is found again once it is back in the
  // list.
  fw::log::warn(kLog, "Stored transcribe GPU device '{}' is no longer available; using automatic device selection",
                *stored);
  return std::nullopt;
}

}  // namespace tivok
