/*
 * Decides how many compute threads a run gets and hands that count to the ggml backends. The base
 * figure is the number of distinct physical cores in the process's affinity mask, capped and
 * probed once. When OpenMP workers spin at barriers, default_threads_now lowers that figure by the
 * CPUs that other runnable tasks hold, read from /proc and reused for 100 ms. When a system
 * reading fails, a plain fallback count is used instead of an error.
 */
#include "core/graph_common.h"

#include <sched.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace vocrin {

int32_t hardware_threads() {
  const unsigned h = std::thread::hardware_concurrency();
  return h > 1 ? static_cast<int32_t>(h) : 1;
}

int32_t threads_for_cores(const std::vector<std::pair<int, int>>& cpus, int32_t cap) {
  // The set merges SMT siblings, which share a pair: (0,0), (0,0), (0,1), (0,1) gives 2 cores. An
  // empty list gives 0, which the next line raises to 1.
  const std::set<std::pair<int, int>> cores(cpus.begin(), cpus.end());
  return std::max<int32_t>(1, std::min<int32_t>(static_cast<int32_t>(cores.size()), cap));
}

namespace {

int read_topology(int cpu, const char* what) {
  std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/" + what);
  int v = -1;
  return (in >> v) ? v : -1;
}

int32_t probe_default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::min(hardware_threads(), kDefaultThreadCap);
  std::vector<std::pair<int, int>> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    // A CPU without a readable core_id gets a negative package number built from its index, so CPU
    // 3 becomes (-4, 3) and does not merge with other such CPUs.
    const int core = read_topology(c, "core_id");
    // Without topology every CPU counts as a core of its own.
    cpus.emplace_back(core < 0 ? -1 - c : read_topology(c, "physical_package_id"), core < 0 ? c : core);
  }
  return threads_for_cores(cpus, kDefaultThreadCap);
}

}  // namespace

int32_t default_compute_threads() {
  // Initialised on the first call, thread-safely; a later change of the process's affinity is not
  // noticed.
  static const int32_t n = probe_default_threads();
  return n;
}

int32_t threads_beside_others(int32_t want, int32_t cpus, int32_t running, bool passive_waits) {
  if (passive_waits) return std::max<int32_t>(1, want);
  // The caller is part of `running`, hence the minus 1. With want 4, cpus 8 and running 6, the
  // others hold 5 and the run gets min(4, 3) = 3.
  const int32_t others = std::max<int32_t>(0, running - 1);
  return std::max<int32_t>(1, std::min(want, cpus - others));
}

bool openmp_waits_passively(const char* wait_policy, const char* spin_count) {
  // A spin count that is set decides alone: with "1000" the result is false even under the passive
  // policy.
  if (spin_count != nullptr) {
    const char* c = spin_count;
    while (*c == ' ' || *c == '\t') ++c;
    if (*c == '\0') return false;  // an empty count is ignored by the runtime: its default spins
    while (*c == '0') ++c;
    while (*c == ' ' || *c == '\t') ++c;
    return *c == '\0' && c != spin_count;
  }
  return wait_policy != nullptr && strcasecmp(wait_policy, "passive") == 0;
}

namespace {

// Runnable tasks of the whole system now (the fourth field of /proc/loadavg, "running/total"); -1
// when unreadable.
int32_t runnable_tasks() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return -1;
  double a, b, c;
  int running = -1, total = 0;
  const int got = std::fscanf(f, "%lf %lf %lf %d/%d", &a, &b, &c, &running, &total);
  std::fclose(f);
  return got == 5 ? running : -1;
}

// Runnable threads of this process (its own workers among them), at least the caller.
int32_t own_runnable_threads() {
  int32_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::FILE* f = std::fopen((task.path() / "stat").c_str(), "r");
    // A thread may exit between the listing and the open; it is then simply not counted.
    if (f == nullptr) continue;
    char line[512];
    const size_t got = std::fread(line, 1, sizeof(line) - 1, f);
    std::fclose(f);
    line[got] = '\0';
    // "tid (name) S ...": the state follows the last ')'.
    const char* close = std::strrchr(line, ')');
    if (close != nullptr && close[1] == ' ' && close[2] == 'R') ++n;
  }
  return std::max<int32_t>(1, n);
}

}  // namespace

int32_t default_threads_now() {
  static const bool passive = openmp_waits_passively(std::getenv("OMP_WAIT_POLICY"), std::getenv("GOMP_SPINCOUNT"));
  if (passive) return default_compute_threads();
  using clock = std::chrono::steady_clock;
  static std::atomic<int64_t> checked_at{INT64_MIN};
  static std::atomic<int32_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count();
  const int64_t at = checked_at.load(std::memory_order_relaxed);
  // The sentinel is tested first because subtracting INT64_MIN from the current time would
  // overflow.
  if (at != INT64_MIN && now - at < 100) return last.load(std::memory_order_relaxed);
  const int32_t want = default_compute_threads();
  // The process's own workers are no neighbours: counted as such, the choice would swing with them.
  const int32_t all = runnable_tasks();
  // With 6 runnable tasks, 4 of them ours, this gives 3: two neighbours plus the caller. The two
  // readings are taken at different moments, so the difference may drop below 1 and is clamped.
  const int32_t running = all < 1 ? all : std::max<int32_t>(1, all - own_runnable_threads() + 1);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const int32_t n = running < 1 || online < 1 ? want : threads_beside_others(want, int32_t(online), running, false);
  last.store(n, std::memory_order_relaxed);
  checked_at.store(now, std::memory_order_relaxed);
  return n;
}

int32_t resolve_threads(int32_t requested) {
  const int32_t h = hardware_threads();
  // Zero, negative and oversized requests all become the hardware count, so 64 on an 8-thread
  // machine gives 8.
  return (requested >= 1 && requested <= h) ? requested : h;
}

int32_t set_backend_threads(ggml_backend_sched_t sched, int32_t requested) {
  // Unlike resolve_threads, a request above the hardware count is kept as it is.
  const int32_t n = requested >= 1 ? requested : default_compute_threads();
  if (sched == nullptr) return n;
  const int count = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0; i < count; ++i) {
    ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
    ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) continue;
    // The setter is looked up by name in each backend's registry, so backends without one are
    // skipped and no CPU-specific symbol is linked here.
    auto set_n = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set_n != nullptr) set_n(backend, n);
  }
  return n;
}

}  // namespace vocrin
