#pragma once
// Shared compute helpers of the model families: how many threads to use.
#include <ggml-backend.h>

#include <cstdint>

namespace vocrin {

// Hardware concurrency, at least 1.
int32_t hardware_threads();

// The request when it lies in 1 .. hardware_threads(), else hardware_threads().
int32_t resolve_threads(int32_t requested);

// Applies a thread count to every backend of `sched` that offers "ggml_backend_set_n_threads"; a
// request below 1 becomes min(hardware_threads(), 8). Returns the count used (also for a null sched).
int32_t set_backend_threads(ggml_backend_sched_t sched, int32_t requested);

}  // namespace vocrin
