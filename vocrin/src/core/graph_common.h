#pragma once
// Shared compute helpers of the model families: how many threads to use.
#include <ggml-backend.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace vocrin {

// Compute threads are capped here: past four, the encoder gains little and a busy machine
// deschedules some of the threads at every barrier.
constexpr int32_t kDefaultThreadCap = 4;

// Distinct physical cores among (package id, core id) pairs of usable CPUs, capped at `cap`; at least 1.
int32_t threads_for_cores(const std::vector<std::pair<int, int>>& cpus, int32_t cap);

// The default compute thread count: physical cores in this process's CPU affinity (SMT siblings
// count once), capped at kDefaultThreadCap; read from sysfs once.
int32_t default_compute_threads();

// Threads for a run beside other work: `want` less the CPUs that the system's other runnable
// tasks hold (`running` counts them and the caller), out of `cpus` online; at least 1.
int32_t threads_beside_others(int32_t want, int32_t cpus, int32_t running);

// default_compute_threads() for a run starting now, lowered while other runnable tasks keep the
// CPUs busy: on a loaded machine every barrier of a graph waits for a descheduled worker, so
// fewer threads finish sooner. The system's runnable count is read at most every 100 ms.
int32_t default_threads_now();

// Hardware concurrency, at least 1.
int32_t hardware_threads();

// The request when it lies in 1 .. hardware_threads(), else hardware_threads().
int32_t resolve_threads(int32_t requested);

// Applies a thread count to every backend of `sched` that offers "ggml_backend_set_n_threads"; a
// request below 1 becomes default_compute_threads(). Returns the count used (also for a null sched).
int32_t set_backend_threads(ggml_backend_sched_t sched, int32_t requested);

}  // namespace vocrin
