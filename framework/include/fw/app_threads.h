#pragma once
// Threads that work on the application and so must end before it does. Each one is joined at
// shutdown; a long wait inside one goes through wait_for_stop, which ends early once shutdown has
// begun.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fw {

class App;

class AppThreads {
 public:
  AppThreads() = default;
  AppThreads(const AppThreads&) = delete;
  AppThreads& operator=(const AppThreads&) = delete;
  ~AppThreads() { stop_and_join(); }

  // Runs `work` on a thread of its own; `wake`, when given, is how shutdown ends a wait that
  // wait_for_stop does not see (a blocking read, a transfer with its own cancel flag). Once
  // shutdown has begun nothing starts and the answer is false.
  // An exception that ends `work` is logged as "application thread failed: <what>" and handed to
  // the failure handler.
  bool spawn(std::function<void()> work, std::function<void()> wake = nullptr);
  // Called with the message of every exception that ends a thread of the set, on that thread (a
  // job that must not outlive a failed helper ends the run with it). Replaces the previous one.
  void on_failure(std::function<void(const std::string&)> handler);
  // Waits up to `at_most`; true as soon as shutdown has begun.
  bool wait_for_stop(std::chrono::milliseconds at_most);
  bool stopping() const;
  // Begins shutdown, wakes every wait_for_stop and joins every thread. A thread of this set that
  // calls it is not waited for.
  void stop_and_join();
  size_t running() const;

 private:
  struct Running {
    std::thread thread;
    std::function<void()> wake;
  };
  void reap_locked(std::vector<std::thread>& out);
  void failed(const std::string& what);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, Running> threads_;
  std::vector<uint64_t> finished_;
  std::function<void(const std::string&)> on_failure_;
};

// The application's set, made on first use and kept in its managed state. The run ends it with
// stop_and_join before the application goes.
AppThreads& app_threads(App& app);

}  // namespace fw
