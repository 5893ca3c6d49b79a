#pragma once
// A shareable cancel flag: copies share one state; waiters wake when it is cancelled.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tivok {

class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const {
    {
      std::lock_guard lock(state_->mu);
      state_->cancelled = true;
    }
    state_->cv.notify_all();
  }
  bool is_cancelled() const {
    std::lock_guard lock(state_->mu);
    return state_->cancelled;
  }
  // True when cancelled before `timeout` passed.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tivok
