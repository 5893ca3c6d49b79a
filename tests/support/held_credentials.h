#pragma once
// An in-process credential store that holds every read (and with `hold_sets` every write too)
// until the test lets it go, as a keyring that is slow to answer; removals pass through at once.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/credentials.h"

namespace tivok::test {

class HeldGets : public platform::CredentialStore {
 public:
  explicit HeldGets(std::shared_ptr<platform::CredentialStore> inner, bool hold_sets = false)
      : inner_(std::move(inner)), hold_sets_(hold_sets) {}
  fw::Result<std::optional<std::string>> get(const std::string& account) override {
    hold();
    return inner_->get(account);
  }
  fw::Result<void> set(const std::string& a, const std::string& s) override {
    if (hold_sets_) hold();
    return inner_->set(a, s);
  }
  fw::Result<void> remove(const std::string& a) override { return inner_->remove(a); }
  // Lets the held reads and every later one through.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Returns once a call is held.
  void wait_for_a_call() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  void hold() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  std::shared_ptr<platform::CredentialStore> inner_;
  const bool hold_sets_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

}  // namespace tivok::test
