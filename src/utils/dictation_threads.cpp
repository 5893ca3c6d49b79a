/*
 * Counts live marks under one mutex and lets a caller wait, with a time limit, for the count to
 * reach zero.
 */
#include "utils/dictation_threads.h"

#include <condition_variable>
#include <mutex>

namespace tivok {
namespace {
std::mutex g_dictation_threads_mu;
std::condition_variable g_dictation_threads_cv;
size_t g_dictation_threads = 0;
}  // namespace

DictationThreadMark::DictationThreadMark() {
  std::lock_guard lock(g_dictation_threads_mu);
  ++g_dictation_threads;
}
DictationThreadMark::~DictationThreadMark() {
  {
    std::lock_guard lock(g_dictation_threads_mu);
    --g_dictation_threads;
  }
  // Notified after the mutex is released, so a woken waiter can take it at once.
  g_dictation_threads_cv.notify_all();
}
size_t running_dictation_threads() {
  std::lock_guard lock(g_dictation_threads_mu);
  return g_dictation_threads;
}
bool wait_for_dictation_threads(std::chrono::milliseconds at_most) {
  std::unique_lock lock(g_dictation_threads_mu);
  // The predicate is tested before sleeping, so a count already at zero returns true immediately.
  return g_dictation_threads_cv.wait_for(lock, at_most, [] { return g_dictation_threads == 0; });
}

}  // namespace tivok
