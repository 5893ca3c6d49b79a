/*
 * Spreads items over threads through one shared atomic counter, so a slow item holds up only its
 * own worker.
 */
#include "core/workers.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/graph_common.h"

namespace vocrin {

bool parallel_for(int32_t n, int32_t t, const std::function<bool(int32_t)>& fn) {
  if (n < 1) return true;
  if (t < 1) t = hardware_threads();
  const int32_t workers = std::min(t, n);
  std::atomic<int32_t> next{0};
  std::atomic<bool> ok{true};
  auto work = [&] {
    for (;;) {
      // Each index goes to exactly one worker; the counter runs past n as workers finish.
      const int32_t i = next.fetch_add(1);
      if (i >= n) return;
      if (!fn(i)) ok.store(false);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers - 1));
  for (int32_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (auto& th : threads) th.join();
  return ok.load();
}

}  // namespace vocrin
