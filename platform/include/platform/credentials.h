#pragma once
// The system credential store: one secret per account name (the language-model providers' keys).
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, nothing when no item exists, or an error when the store cannot be reached.
  virtual fw::Result<std::optional<std::string>> get(const std::string& account) = 0;
  // Stores the secret, replacing an existing item.
  virtual fw::Result<void> set(const std::string& account, const std::string& secret) = 0;
  virtual fw::Result<void> remove(const std::string& account) = 0;
};

// The desktop's Secret Service (through libsecret), items under the given service name.
std::shared_ptr<CredentialStore> make_secret_service_store(std::string service);
// An in-process store for tests and headless runs. While it is not available every call fails, as
// a keyring daemon that has not started yet.
class MemoryCredentialStore : public CredentialStore {
 public:
  virtual void set_available(bool available) = 0;
  // Number of calls so far, failed ones included.
  virtual int calls() const = 0;
};
std::shared_ptr<MemoryCredentialStore> make_memory_credential_store(bool available = true);

}  // namespace platform
