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

// Threads for a run beside other work. When the workers wait passively, one that reaches a
// barrier first sleeps and its CPU goes to the neighbours: every thread is one more share of the
// CPUs, so the run keeps `want`. When they spin, a descheduled worker makes the others burn the
// time it needs: the run takes `want` less the CPUs that the system's other runnable tasks hold
// (`running` counts them and the caller), out of `cpus` online; at least 1.
int32_t threads_beside_others(int32_t want, int32_t cpus, int32_t running, bool passive_waits);

// Whether the OpenMP workers sleep at once at a barrier, from the values of OMP_WAIT_POLICY and
// GOMP_SPINCOUNT (null when unset): a spin count of 0, or the "passive" policy without a count.
// Unset, the runtime spins for milliseconds first.
bool openmp_waits_passively(const char* wait_policy, const char* spin_count);

// default_compute_threads() for a run starting now. With spinning waits it is lowered while other
// runnable tasks keep the CPUs busy (the system's runnable count is read at most every 100 ms).
int32_t default_threads_now();

// Hardware concurrency, at least 1.
int32_t hardware_threads();

// The request when it lies in 1 .. hardware_threads(), else hardware_threads().
int32_t resolve_threads(int32_t requested);

// Applies a thread count to every backend of `sched` that offers "ggml_backend_set_n_threads"; a
// request below 1 becomes default_compute_threads(). Returns the count used (also for a null sched).
int32_t set_backend_threads(ggml_backend_sched_t sched, int32_t requested);

}  // namespace vocrin
