#pragma once
// Independent per-item work on short-lived threads.
#include <cstdint>
#include <functional>

namespace vocrin {

// Runs fn(i) for every i in 0 .. n-1 exactly once on min(t, n) workers (the caller plus
// short-lived threads, all joined before the return); t below 1 means the hardware concurrency.
// Items are handed out in increasing order as workers become free. True when every fn returned
// true; a false result does not stop the other items.
bool parallel_for(int32_t n, int32_t t, const std::function<bool(int32_t)>& fn);

}  // namespace vocrin
