/*
 * Turns a backend request, and optionally one chosen device, into a filled BackendPlacement, and
 * later frees it. select_backend checks the request, then hands a given device to
 * select_with_device or searches for a GPU through init_best_device. Unless a CPU is chosen
 * outright, both routes end in append_accels_and_cpu. List order is the scheduler's priority: GPU
 * first, accelerators next, CPU last. If the CPU backend fails late, the placement still holds the
 * backends made before it, and release_placement frees them.
 */
#include "core/backend_select.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "core/logging.h"
#include "core/tensor_load.h"
#include "ggml_ext/linear.h"

namespace vocrin {
namespace {

// A null `s` gives false, so backend_kind_of can pass on a missing registry name. "Vulkan1"
// matches the prefix "Vulkan".
bool starts_with(const char* s, const char* prefix) {
  return s != nullptr && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Never returns null, because the result goes to "%s" formats and strstr, where null is undefined
// behaviour.
const char* dev_name(ggml_backend_dev_t device) {
  const char* n = device != nullptr ? ggml_backend_dev_name(device) : nullptr;
  return n != nullptr ? n : "?";
}

// A test hook matches "*" or any substring of the device name.
bool hook_matches(const char* hook, const char* device_name) {
  // env_str gives null for an empty variable too. This matters because strstr finds an empty
  // string in every name, so an empty hook would otherwise hit all devices.
  const char* v = env_str(hook);
  return v != nullptr && (std::strcmp(v, "*") == 0 || std::strstr(device_name, v) != nullptr);
}

}  // namespace

// Exceptions end here and become null, so one failing device costs its callers a candidate and not
// the whole load. The name is fetched before the try because both handlers log it.
ggml_backend_t init_device(ggml_backend_dev_t device, const char* who) {
  const char* name = dev_name(device);
  try {
    // Thrown inside the try, so an injected fault takes the same path as a real one.
    if (hook_matches("VOCRIN_TEST_DEV_INIT_THROW", name))
      throw std::runtime_error("VOCRIN_TEST_DEV_INIT_THROW fault injection");
    return ggml_backend_dev_init(device, nullptr);
  } catch (const std::exception& e) {
    log_printf(VOCRIN_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", who, name, e.what());
  } catch (...) {
    log_printf(VOCRIN_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", who, name);
  }
  return nullptr;
}

// The hook is the only way to get true here. A null name is matched as "?", so "*" still applies
// to it.
bool metal_lacks_simdgroup_mm(ggml_backend_t backend, const char* device_name) {
  if (hook_matches("VOCRIN_TEST_METAL_NO_SIMDGROUP_MM", device_name != nullptr ? device_name : "?")) return true;
  // This build registers no Metal back end, so no backend here can be one that lacks it.
  (void)backend;
  return false;
}

ggml_backend_t init_best_device(int32_t wanted, const char* who, int32_t* out_kind) {
  std::vector<ggml_backend_dev_t> candidates;
  const size_t n = ggml_backend_dev_count();
  // The type is the outer loop, so a discrete GPU at registry index 3 is tried before an
  // integrated one at index 0.
  for (auto type : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU})
    for (size_t i = 0; i < n; ++i) {
      ggml_backend_dev_t d = ggml_backend_dev_get(i);
      if (ggml_backend_dev_type(d) == type) candidates.push_back(d);
    }
  // Stops at the first device that comes up; later candidates are never initialised.
  for (ggml_backend_dev_t d : candidates) {
    int32_t kind = device_backend_kind(d);
    // kBackendGpu lets every candidate through, whatever its family. Any other wanted kind must
    // match exactly, so a GPU of no known family never answers a Vulkan request.
    if (wanted != kBackendGpu && kind != wanted) continue;
    ggml_backend_t b = init_device(d, who);
    if (b == nullptr) continue;
    if (kind == kBackendMetal && metal_lacks_simdgroup_mm(b, dev_name(d))) {
      // An explicit Metal request keeps the device with a warning. A search for any GPU drops it,
      // so a later GPU or the CPU can take its place.
      if (wanted == kBackendMetal) {
        log_printf(VOCRIN_LOG_WARN,
                   "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may "
                   "be incorrect and very slow",
                   who, dev_name(d));
      } else {
        log_printf(VOCRIN_LOG_WARN, "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)",
                   who, dev_name(d));
        // The backend is already up and nothing else holds it, so it must be freed before the next
        // candidate.
        contained_backend_free(b);
        continue;
      }
    }
    log_printf(VOCRIN_LOG_INFO, "%s: using %s backend: %s", who, backend_kind_name(kind), dev_name(d));
    *out_kind = kind;
    return b;
  }
  // `out_kind` is written only on success; after a null return the caller's initial value stands.
  return nullptr;
}

void add_accel_devices(std::vector<ggml_backend_t>* backends, const char* who) {
  const size_t n = ggml_backend_dev_count();
  for (size_t i = 0; i < n; ++i) {
    ggml_backend_dev_t d = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(d) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
    ggml_backend_t b = init_device(d, who);
    // Accelerators are optional: one that fails to start is left out and the placement goes on.
    if (b == nullptr) continue;
    // Ownership passes to the list here.
    backends->push_back(b);
    log_printf(VOCRIN_LOG_INFO, "%s: using accel backend: %s", who, dev_name(d));
  }
}

namespace {

ggml_backend_t init_cpu(const char* who) {
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  if (cpu == nullptr) log_printf(VOCRIN_LOG_ERROR, "%s: failed to initialize CPU backend", who);
  return cpu;
}

// The tail of every list but a CPU-only one: the accelerator devices, then a CPU backend, which
// becomes the primary when there is none yet.
vocrin_status append_accels_and_cpu(BackendPlacement* p, const char* who) {
  // Accelerators are pushed before the CPU backend is made, which keeps the CPU last in priority
  // order.
  add_accel_devices(&p->backends, who);
  ggml_backend_t cpu = init_cpu(who);
  if (cpu == nullptr) return VOCRIN_STATUS_BACKEND_ERROR;
  // The primary is still null only for an auto request that found no GPU. Accelerators may then
  // stand before the primary in the list, so backends[0] need not be the primary.
  if (p->primary == nullptr) {
    p->primary = cpu;
    p->primary_kind = kBackendCpu;
  }
  p->backends.push_back(cpu);
  return VOCRIN_STATUS_OK;
}

// Both CPU requests map to the same kind; they differ only in whether accelerators are added,
// which the callers decide from the request itself.
int32_t required_kind(int32_t request) {
  switch (request) {
    case VOCRIN_BACKEND_CPU:
    case VOCRIN_BACKEND_CPU_ACCEL: return kBackendCpu;
    case VOCRIN_BACKEND_METAL: return kBackendMetal;
    case VOCRIN_BACKEND_VULKAN: return kBackendVulkan;
    case VOCRIN_BACKEND_CUDA: return kBackendCuda;
    case VOCRIN_BACKEND_ROCM: return kBackendRocm;
    default: return kBackendNone;  // auto: any kind
  }
}

vocrin_status select_with_device(int32_t request, ggml_backend_dev_t device, const char* who,
                                 BackendPlacement* p) {
  // registry_index_of only compares pointers, so an unknown handle is rejected before any ggml
  // call looks into it.
  if (registry_index_of(device) < 0) {
    log_printf(VOCRIN_LOG_ERROR, "%s: device handle is not registered with this runtime", who);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
    log_printf(VOCRIN_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", who, dev_name(device));
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  const int32_t kind = device_backend_kind(device);
  const int32_t need = required_kind(request);
  // A Vulkan request with a CUDA device has need 3 and kind 4 and is refused. Auto needs
  // kBackendNone and takes any kind. No backend has been created yet, so these early returns leave
  // nothing to free.
  if (need != kBackendNone && kind != need) {
    log_printf(VOCRIN_LOG_ERROR, "%s: selected %s device does not match requested %s backend", who,
               backend_kind_name(kind), backend_kind_name(need));
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  ggml_backend_t b = init_device(device, who);
  if (b == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s: failed to initialize selected device %s", who, dev_name(device));
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  log_printf(VOCRIN_LOG_INFO, "%s: using selected %s device: %s", who, backend_kind_name(kind), dev_name(device));
  p->primary = b;
  p->primary_kind = kind;
  // A device named by the caller is kept with a warning even for an auto request, unlike in
  // init_best_device.
  if (kind == kBackendMetal && metal_lacks_simdgroup_mm(b, dev_name(device)))
    log_printf(VOCRIN_LOG_WARN,
               "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
               "incorrect and very slow",
               who, dev_name(device));
  // Returns without append_accels_and_cpu, which would add a second CPU backend. Accelerators go
  // in front only for CPU_ACCEL; an auto request with a CPU device gets that backend alone.
  if (kind == kBackendCpu) {
    if (request == VOCRIN_BACKEND_CPU_ACCEL) add_accel_devices(&p->backends, who);
    p->backends.push_back(b);
    return VOCRIN_STATUS_OK;
  }
  p->backends.push_back(b);
  return append_accels_and_cpu(p, who);
}

}  // namespace

const char* backend_kind_name(int32_t kind) {
  switch (kind) {
    case kBackendCpu: return "cpu";
    case kBackendMetal: return "metal";
    case kBackendVulkan: return "vulkan";
    case kBackendCuda: return "cuda";
    case kBackendRocm: return "rocm";
    case kBackendSycl: return "sycl";
    case kBackendAccel: return "accel";
    case kBackendGpu: return "gpu";
    default: return "unknown";
  }
}

// The registry name counts only for GPU types; CPU and accelerator devices are settled by type.
int32_t backend_kind_of(enum ggml_backend_dev_type type, const char* registry_name) {
  switch (type) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return kBackendCpu;
    case GGML_BACKEND_DEVICE_TYPE_ACCEL: return kBackendAccel;
    case GGML_BACKEND_DEVICE_TYPE_GPU:
    case GGML_BACKEND_DEVICE_TYPE_IGPU:
      if (starts_with(registry_name, "MTL") || starts_with(registry_name, "Metal")) return kBackendMetal;
      if (starts_with(registry_name, "Vulkan")) return kBackendVulkan;
      if (starts_with(registry_name, "CUDA")) return kBackendCuda;
      if (starts_with(registry_name, "ROCm")) return kBackendRocm;
      if (starts_with(registry_name, "SYCL")) return kBackendSycl;
      // A null or unmatched name still counts as a GPU, so auto can use the device although no
      // request for a named family selects it.
      return kBackendGpu;
    default: return kBackendNone;
  }
}

int32_t device_backend_kind(ggml_backend_dev_t device) {
  if (device == nullptr) return kBackendNone;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
  return backend_kind_of(ggml_backend_dev_type(device), reg != nullptr ? ggml_backend_reg_name(reg) : nullptr);
}

// Compares handles by address and never looks inside them, so it can test a pointer of unknown
// origin.
int32_t registry_index_of(ggml_backend_dev_t device) {
  if (device == nullptr) return -1;
  const size_t n = ggml_backend_dev_count();
  for (size_t i = 0; i < n; ++i)
    if (ggml_backend_dev_get(i) == device) return static_cast<int32_t>(i);
  return -1;
}

vocrin_status select_backend(int32_t request, ggml_backend_dev_t device, const char* who,
                             BackendPlacement* p) {
  *p = BackendPlacement{};
  p->requested = (request >= 7) ? 0 : request;
  // Checked before the device branch, so both routes work with a request in range.
  if (request < 0 || request > VOCRIN_BACKEND_ROCM) {
    log_printf(VOCRIN_LOG_ERROR, "%s: invalid vocrin_backend_request value %d", who, request);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  if (device != nullptr) return select_with_device(request, device, who, p);

  switch (request) {
    case VOCRIN_BACKEND_AUTO: {
      int32_t kind = kBackendNone;
      // Finding no GPU is no error under auto: the primary stays null, which tells
      // append_accels_and_cpu to promote the CPU.
      if (ggml_backend_t gpu = init_best_device(kBackendGpu, who, &kind)) {
        p->primary = gpu;
        p->primary_kind = kind;
        p->backends.push_back(gpu);
      }
      return append_accels_and_cpu(p, who);  // no GPU: the CPU is the primary
    }
    case VOCRIN_BACKEND_CPU:
    case VOCRIN_BACKEND_CPU_ACCEL: {
      // Created first but pushed last: a failure returns before any accelerator exists, while the
      // list still ends with the CPU.
      ggml_backend_t cpu = init_cpu(who);
      if (cpu == nullptr) return VOCRIN_STATUS_BACKEND_ERROR;
      const bool accel = request == VOCRIN_BACKEND_CPU_ACCEL;
      log_printf(VOCRIN_LOG_INFO, "%s: using cpu backend (%s)", who, accel ? "with accel" : "strict");
      p->primary = cpu;
      p->primary_kind = kBackendCpu;
      if (accel) add_accel_devices(&p->backends, who);
      p->backends.push_back(cpu);
      return VOCRIN_STATUS_OK;
    }
    default: {  // metal, vulkan, cuda, rocm
      const int32_t wanted = required_kind(request);
      int32_t kind = kBackendNone;
      ggml_backend_t gpu = init_best_device(wanted, who, &kind);
      // Unlike auto, a request for a named family does not fall back to the CPU as primary.
      if (gpu == nullptr) {
        log_printf(VOCRIN_LOG_ERROR, "%s: %s backend requested but not available", who, backend_kind_name(wanted));
        return VOCRIN_STATUS_BACKEND_ERROR;
      }
      p->primary = gpu;
      p->primary_kind = kind;
      p->backends.push_back(gpu);
      return append_accels_and_cpu(p, who);
    }
  }
}

// The primary is one of the list's entries, so it is only reset here; freeing it as well would be
// a double free. The cleared list makes a second call harmless.
void release_placement(BackendPlacement* p) noexcept {
  for (auto it = p->backends.rbegin(); it != p->backends.rend(); ++it) contained_backend_free(*it);
  p->backends.clear();
  p->primary = nullptr;
  p->primary_kind = kBackendNone;
}

namespace {

template <class H, class F>
void contained_free(H handle, F free_fn, const char* fn_name) noexcept {
  if (handle == nullptr) return;
  try {
    free_fn(handle);
    // The fault comes after the real free, so the handlers can be exercised without leaking the
    // resource.
    if (env_str("VOCRIN_TEST_TEARDOWN_THROW") != nullptr)
      throw std::runtime_error("VOCRIN_TEST_TEARDOWN_THROW fault injection");
  } catch (const std::exception& e) {
    log_printf(VOCRIN_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", fn_name, e.what());
  } catch (...) {
    // The catch-all is needed because an exception leaving a noexcept function ends the process
    // through std::terminate.
    log_printf(VOCRIN_LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)",
               fn_name);
  }
}

}  // namespace

void contained_backend_free(ggml_backend_t b) noexcept { contained_free(b, ggml_backend_free, "ggml_backend_free"); }
// contained_free swallows a throwing free, so the mapping is released even when freeing the buffer
// fails.
void contained_buffer_free(ggml_backend_buffer_t b) noexcept {
  vocrin::ggml_ext::release_packed_weights(b);
  contained_free(b, ggml_backend_buffer_free, "ggml_backend_buffer_free");
  release_tensor_mapping(b);
}
void contained_sched_free(ggml_backend_sched_t s) noexcept {
  contained_free(s, ggml_backend_sched_free, "ggml_backend_sched_free");
}

// The pointer leads into the process environment, so a later change of that variable can
// invalidate it.
const char* env_str(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

// Only the first character counts: "0" and "01" are false, while "no" and "false" are true.
bool env_flag(const char* name) {
  const char* v = env_str(name);
  return v != nullptr && v[0] != '0';
}

void apply_flash_env(bool& encoder_use_flash, bool& decoder_use_flash) {
  // With both variables set, the second line wins and flash is on. With neither, the caller's
  // values stay.
  if (env_flag("VOCRIN_NO_FLASH")) encoder_use_flash = decoder_use_flash = false;
  if (env_flag("VOCRIN_FORCE_FLASH")) encoder_use_flash = decoder_use_flash = true;
}

}  // namespace vocrin
