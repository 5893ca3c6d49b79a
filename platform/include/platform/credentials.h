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
// An in-process store for tests and headless runs; `available` false makes every call fail.
std::shared_ptr<CredentialStore> make_memory_credential_store(bool available = true);

}  // namespace platform
