#include <map>
#include <mutex>

#include "platform/credentials.h"

namespace platform {
namespace {

class MemoryCredentialStore final : public CredentialStore {
 public:
  explicit MemoryCredentialStore(bool available) : available_(available) {}

  fw::Result<std::optional<std::string>> get(const std::string& account) override {
    if (!available_) return fw::err("credential store: not available");
    std::lock_guard lock(mu_);
    auto it = items_.find(account);
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  fw::Result<void> set(const std::string& account, const std::string& secret) override {
    if (!available_) return fw::err("credential store: not available");
    std::lock_guard lock(mu_);
    items_[account] = secret;
    return {};
  }
  fw::Result<void> remove(const std::string& account) override {
    if (!available_) return fw::err("credential store: not available");
    std::lock_guard lock(mu_);
    items_.erase(account);
    return {};
  }

 private:
  bool available_;
  std::mutex mu_;
  std::map<std::string, std::string> items_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_memory_credential_store(bool available) {
  return std::make_shared<MemoryCredentialStore>(available);
}

}  // namespace platform
