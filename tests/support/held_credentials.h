#pragma once
// An in-process credential store that holds every read until the test lets it go, as a keyring
// that is slow to answer; writes and removals pass through at once.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/credentials.h"

namespace tivok::test {

class HeldGets : public platform::CredentialStore {
 public:
  explicit HeldGets(std::shared_ptr<platform::CredentialStore> inner) : inner_(std::move(inner)) {}
  fw::Result<std::optional<std::string>> get(const std::string& account) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return inner_->get(account);
  }
  fw::Result<void> set(const std::string& a, const std::string& s) override { return inner_->set(a, s); }
  fw::Result<void> remove(const std::string& a) override { return inner_->remove(a); }
  // Lets the held reads and every later one through.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Returns once a read is held.
  void wait_for_a_get() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  std::shared_ptr<platform::CredentialStore> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool released_ = false;
};

}  // namespace tivok::test
