#include "fw/app_threads.h"

#include "base/log.h"
#include "fw/app.h"

namespace fw {
namespace {
// The set that runs the calling thread: such a thread asks its own set, never the application's
// state, which may already be going while the set waits for it at shutdown.
thread_local AppThreads* t_owner = nullptr;
}  // namespace

void AppThreads::reap_locked(std::vector<std::thread>& out) {
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second.thread));
    threads_.erase(it);
  }
  finished_.clear();
}

bool AppThreads::spawn(std::function<void()> work, std::function<void()> wake) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    reap_locked(ended);
    const uint64_t id = next_id_++;
    // The thread reports its end under the lock, so it is only joined once it is in the map.
    std::thread thread([this, id, work = std::move(work)]() mutable {
      t_owner = this;
      try {
        work();
      } catch (const std::exception& e) {
        failed(e.what());
      } catch (...) {
        failed("an exception of unknown type");
      }
      work = nullptr;  // what it holds goes while the thread still counts
      std::lock_guard lock(mu_);
      finished_.push_back(id);
      cv_.notify_all();
    });
    threads_.emplace(id, Running{std::move(thread), std::move(wake)});
  }
  for (auto& t : ended) t.join();
  return true;
}

void AppThreads::on_failure(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mu_);
  on_failure_ = std::move(handler);
}

void AppThreads::failed(const std::string& what) {
  log::error("fw::app_threads", "application thread failed: {}", what);
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mu_);
    handler = on_failure_;
  }
  if (!handler) return;
  try {
    handler(what);
  } catch (const std::exception& e) {
    log::error("fw::app_threads", "the failure handler failed: {}", e.what());
  }
}

bool AppThreads::wait_for_stop(std::chrono::milliseconds at_most) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, at_most, [&] { return stopping_; });
}

bool AppThreads::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

size_t AppThreads::running() const {
  std::lock_guard lock(mu_);
  size_t ended = 0;
  for (uint64_t id : finished_) ended += threads_.count(id);
  return threads_.size() - ended;
}

void AppThreads::stop_and_join() {
  std::map<uint64_t, Running> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it != threads_.end()) it->second.wake = nullptr;
    }
    all = std::move(threads_);
    threads_.clear();
    finished_.clear();
  }
  cv_.notify_all();
  for (auto& [id, r] : all)
    if (r.wake) r.wake();
  for (auto& [id, r] : all) {
    if (r.thread.get_id() == std::this_thread::get_id())
      r.thread.detach();
    else
      r.thread.join();
  }
  std::lock_guard lock(mu_);
  finished_.clear();  // the joined threads reported their end as well
}

AppThreads& app_threads(App& app) {
  if (t_owner != nullptr) return *t_owner;
  if (auto threads = app.try_state<AppThreads>()) return *threads;
  app.manage(std::make_shared<AppThreads>());  // the first of two racing callers wins
  return *app.try_state<AppThreads>();
}

}  // namespace fw
