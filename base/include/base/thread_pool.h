#pragma once
// A pool for asynchronous commands and tasks. Tasks may block (network, files), so the pool grows
// a worker whenever every worker is busy, up to `max_threads`; workers idle for a while exit,
// down to `min_threads`.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace fw {

class ThreadPool {
 public:
  explicit ThreadPool(size_t min_threads = 2, size_t max_threads = 64,
                      std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
  ~ThreadPool();  // finishes queued tasks, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void spawn(std::function<void()> task);

  template <class F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    spawn([task] { (*task)(); });
    return fut;
  }

  // Blocks until no task is queued or running.
  void wait_idle();
  size_t thread_count() const;

 private:
  void worker_loop();

  const size_t min_threads_;
  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> finished_;  // exited workers waiting to be joined
  std::vector<std::thread> workers_;
};

// The process-wide asynchronous runtime.
ThreadPool& runtime();

}  // namespace fw
