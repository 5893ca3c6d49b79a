// The application's one settings backend: the store in the data folder and the desktop's keyring.
#include <cstdio>
#include <cstdlib>

#include "fw/app.h"
#include "settings/data_dir.h"
#include "settings/store.h"

namespace tivok {
namespace {

constexpr const char* kCredentialService = "Tivok Derizur";

}  // namespace

fw::Result<std::shared_ptr<SettingsBackend>> SettingsBackend::open_default() {
  FW_TRY_ASSIGN(auto dir, app_data_dir());
  FW_TRY_ASSIGN(auto store, fw::KvStore::open(dir / "settings_store.json"));
  return std::make_shared<SettingsBackend>(store, platform::make_secret_service_store(kCredentialService));
}

SettingsBackend& settings_backend(fw::App* app) {
  if (app)
    if (auto managed = app->try_state<SettingsBackend>()) return *managed;
  static std::shared_ptr<SettingsBackend> fallback = [] {
    auto r = SettingsBackend::open_default();
    if (!r) {
      std::fprintf(stderr, "Failed to initialize store: %s\n", r.error().c_str());
      std::exit(1);
    }
    return std::move(r).value();
  }();
  return *fallback;
}

AppSettings load_settings(fw::App& app) { return settings_backend(&app).load(); }

fw::Result<void> save_settings(fw::App& app, AppSettings settings) {
  return settings_backend(&app).save(std::move(settings));
}

}  // namespace tivok
