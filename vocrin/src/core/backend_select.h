#pragma once
// Placement of a model on compute back ends: a primary backend from the caller's request (and
// optional device), accelerator devices, and always a CPU backend last. Also the names of backend
// kinds and teardown that never throws.
#include <ggml-backend.h>

#include <cstdint>
#include <vector>

#include "vocrin.h"

namespace vocrin {

// What a placed backend or a device is.
enum BackendKind : int32_t {
  kBackendNone = 0,
  kBackendCpu = 1,
  kBackendMetal = 2,
  kBackendVulkan = 3,
  kBackendCuda = 4,
  kBackendRocm = 5,
  kBackendSycl = 6,
  kBackendAccel = 7,
  kBackendGpu = 8,  // a GPU of no known family; as a wanted kind: any GPU
};

// One per loaded model. The model owns every backend in `backends` (the primary among them).
struct BackendPlacement {
  int32_t requested = 0;  // the request as passed, 0 when it was 7 or more
  ggml_backend_t primary = nullptr;
  int32_t primary_kind = kBackendNone;
  std::vector<ggml_backend_t> backends;  // scheduler priority order; the CPU backend last
};

const char* backend_kind_name(int32_t kind);  // "cpu" .. "gpu", "unknown"
int32_t backend_kind_of(enum ggml_backend_dev_type type, const char* registry_name);
int32_t device_backend_kind(ggml_backend_dev_t device);

// Index of `device` in the tensor library's registry, or -1.
int32_t registry_index_of(ggml_backend_dev_t device);

// Fills `placement` (cleared first). 0, 1 for caller errors, 8 when a device cannot be brought up;
// each failure is logged once at error level with `who` as prefix.
vocrin_status select_backend(int32_t request, ggml_backend_dev_t device, const char* who,
                             BackendPlacement* placement);

// One backend for `device` (no parameters), or null when its initialisation fails or throws.
ggml_backend_t init_device(ggml_backend_dev_t device, const char* who);
// The first usable GPU backend of `wanted` (kBackendGpu: any): GPUs before integrated GPUs, each in
// registry order; its kind goes to `out_kind`. Null when there is none.
ggml_backend_t init_best_device(int32_t wanted, const char* who, int32_t* out_kind);
// Appends a backend for every accelerator device that comes up, in registry order.
void add_accel_devices(std::vector<ggml_backend_t>* backends, const char* who);
// A Metal device without simdgroup matrix multiply (pre-Apple7), or one the test hook
// VOCRIN_TEST_METAL_NO_SIMDGROUP_MM names ("*" or a part of the device name).
bool metal_lacks_simdgroup_mm(ggml_backend_t backend, const char* device_name);

// Frees the placement's backends from the last to the first and clears it.
void release_placement(BackendPlacement* placement) noexcept;

// Teardown that never throws; null is a no-op.
void contained_backend_free(ggml_backend_t backend) noexcept;
void contained_buffer_free(ggml_backend_buffer_t buffer) noexcept;
void contained_sched_free(ggml_backend_sched_t sched) noexcept;

// The environment: null when unset or empty; a flag is true unless empty or starting with '0'.
const char* env_str(const char* name);
bool env_flag(const char* name);

// Process-wide override of a session's flash switches: VOCRIN_NO_FLASH clears both, then
// VOCRIN_FORCE_FLASH sets both.
void apply_flash_env(bool& encoder_use_flash, bool& decoder_use_flash);

}  // namespace vocrin
