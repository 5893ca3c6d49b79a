#include <libsecret/secret.h>

#include "platform/credentials.h"

namespace platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.tivok.derizur.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

fw::Err error_of(GError* e, const char* what) {
  std::string msg = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return fw::err("credential store: cannot {}: {}", what, msg);
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  fw::Result<std::optional<std::string>> get(const std::string& account) override {
    GError* e = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &e, "service", service_.c_str(), "account",
                                            account.c_str(), nullptr);
    if (e) return error_of(e, "read an item");
    if (!pw) return std::optional<std::string>{};
    std::string out(pw);
    secret_password_free(pw);
    return std::optional<std::string>{std::move(out)};
  }

  fw::Result<void> set(const std::string& account, const std::string& secret) override {
    GError* e = nullptr;
    std::string label = "Tivok Derizur: " + account;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &e, "service", service_.c_str(), "account", account.c_str(),
                                             nullptr);
    if (!ok || e) return error_of(e, "store an item");
    return {};
  }

  fw::Result<void> remove(const std::string& account) override {
    GError* e = nullptr;
    secret_password_clear_sync(schema(), nullptr, &e, "service", service_.c_str(), "account", account.c_str(),
                               nullptr);
    if (e) return error_of(e, "remove an item");
    return {};
  }

 private:
  std::string service_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store(std::string service) {
  return std::make_shared<SecretServiceStore>(std::move(service));
}

}  // namespace platform
