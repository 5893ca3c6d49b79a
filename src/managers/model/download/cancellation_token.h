#pragma once
// A shareable cancel flag: copies share one state; waiters wake when it is cancelled. A child is
// cancelled with its parent; cancelling a child leaves the parent alone.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace tivok {

class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const { cancel_state(state_); }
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

  CancellationToken child() const {
    CancellationToken c;
    bool cancelled;
    {
      std::lock_guard lock(state_->mu);
      cancelled = state_->cancelled;
      if (!cancelled) {
        // Drop the links of children that are gone, so a long-lived parent does not grow.
        std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
        state_->children.push_back(c.state_);
      }
    }
    if (cancelled) c.cancel();
    return c;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::vector<std::weak_ptr<State>> children;
  };

  static void cancel_state(const std::shared_ptr<State>& state) {
    std::vector<std::weak_ptr<State>> children;
    {
      std::lock_guard lock(state->mu);
      if (state->cancelled) return;
      state->cancelled = true;
      children.swap(state->children);
    }
    state->cv.notify_all();
    for (auto& w : children)
      if (auto c = w.lock()) cancel_state(c);
  }

  std::shared_ptr<State> state_;
};

}  // namespace tivok
