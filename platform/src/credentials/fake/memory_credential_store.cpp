#include <atomic>
#include <map>
#include <mutex>

#include "platform/credentials.h"

namespace platform {
namespace {

class InProcessCredentialStore final : public MemoryCredentialStore {
 public:
  explicit InProcessCredentialStore(bool available) : available_(available) {}

  void set_available(bool available) override { available_ = available; }
  int calls() const override { return calls_; }

  fw::Result<std::optional<std::string>> get(const std::string& account) override {
    FW_TRY(reachable());
    std::lock_guard lock(mu_);
    auto it = items_.find(account);
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  fw::Result<void> set(const std::string& account, const std::string& secret) override {
    FW_TRY(reachable());
    std::lock_guard lock(mu_);
    items_[account] = secret;
    return {};
  }
  fw::Result<void> remove(const std::string& account) override {
    FW_TRY(reachable());
    std::lock_guard lock(mu_);
    items_.erase(account);
    return {};
  }

 private:
  fw::Result<void> reachable() {
    ++calls_;
    if (!available_) return fw::err("credential store: not available");
    return {};
  }

  std::atomic<bool> available_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::map<std::string, std::string> items_;
};

}  // namespace

std::shared_ptr<MemoryCredentialStore> make_memory_credential_store(bool available) {
  return std::make_shared<InProcessCredentialStore>(available);
}

}  // namespace platform
