/*
 * Runs queued tasks on a set of threads that grows with demand and shrinks after idling. spawn
 * queues a task and may start a thread; worker_loop takes tasks in order and runs them with mu_
 * released, so they can call spawn themselves. mu_ guards the queue, the counters and both lists
 * of thread handles.
 */
#include "base/thread_pool.h"

#include <algorithm>

#include "base/log.h"

namespace fw {

// The minimum is raised to 1 and the maximum to the minimum, so (4, 2) gives 4 and 4. Threads
// start only in spawn.
ThreadPool::ThreadPool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle_exit)
    : min_threads_(std::max<size_t>(1, min_threads)),
      max_threads_(std::max(max_threads, std::max<size_t>(1, min_threads))),
      idle_exit_(idle_exit) {}

ThreadPool::~ThreadPool() {
  std::vector<std::thread> all;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    all.swap(workers_);
    for (auto& t : finished_) all.push_back(std::move(t));
    finished_.clear();
  }
  // Joined with mu_ released, because the workers need it to drain the queue and leave.
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

void ThreadPool::spawn(std::function<void()> task) {
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // A notified worker counts as idle until it wakes, but its task is still queued too: with one
    // idle worker and two queued tasks, a thread is added.
    if (idle_ < queue_.size() && threads_ < max_threads_) {
      ++threads_;
      workers_.emplace_back([this] { worker_loop(); });
    }
    to_join.swap(finished_);
  }
  cv_.notify_one();
  for (auto& t : to_join) t.join();
}

void ThreadPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_exit_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      // Reached only with an empty queue, so stopping still runs the tasks already queued.
      if (stopping_ || (!woke && threads_ > min_threads_)) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::error("fw::thread_pool", "task failed: {}", e.what());
    } catch (...) {
      log::error("fw::thread_pool", "task failed with an unknown exception");
    }
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
  }
  --threads_;
  // Hand this thread to be joined by a later spawn or the destructor.
  auto self = std::this_thread::get_id();
  auto it = std::find_if(workers_.begin(), workers_.end(),
                         [&](const std::thread& t) { return t.get_id() == self; });
  if (it != workers_.end()) {
    finished_.push_back(std::move(*it));
    workers_.erase(it);
  }
  if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
}

// Must not be called from a task of this pool: that task keeps running_ above zero, so the wait
// would not end.
void ThreadPool::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

ThreadPool& runtime() {
  static ThreadPool pool(2, 64);
  return pool;
}

}  // namespace fw
