#include "core/graph_common.h"

#include <algorithm>
#include <thread>

namespace vocrin {

int32_t hardware_threads() {
  const unsigned h = std::thread::hardware_concurrency();
  return h > 1 ? static_cast<int32_t>(h) : 1;
}

int32_t resolve_threads(int32_t requested) {
  const int32_t h = hardware_threads();
  return (requested >= 1 && requested <= h) ? requested : h;
}

int32_t set_backend_threads(ggml_backend_sched_t sched, int32_t requested) {
  const int32_t n = requested >= 1 ? requested : std::min(hardware_threads(), 8);
  if (sched == nullptr) return n;
  const int count = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0; i < count; ++i) {
    ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
    ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) continue;
    auto set_n = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set_n != nullptr) set_n(backend, n);
  }
  return n;
}

}  // namespace vocrin
