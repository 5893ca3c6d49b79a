#pragma once
// Loading and saving the settings record in the store file "settings_store.json" (key
// "settings"), with salvage of valid fields, migrations to the current schema, and the providers'
// API keys kept in the system credential store, never in the file.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "fw/kv_store.h"
#include "platform/credentials.h"
#include "settings/app_settings.h"

namespace fw {
class App;
}

namespace tivok {

class SettingsBackend {
 public:
  SettingsBackend(std::shared_ptr<fw::KvStore> store, std::shared_ptr<platform::CredentialStore> credentials);

  // The store in the data directory and the desktop's Secret Service.
  static fw::Result<std::shared_ptr<SettingsBackend>> open_default();

  // A fresh copy of the record; every problem with the stored data is repaired and logged.
  AppSettings load();
  // Replaces the stored record. A key the credential store refuses is reported, never written to
  // the file; the rest of the record is saved all the same.
  fw::Result<void> save(AppSettings settings);
  // load, change, save under one process-wide lock, so concurrent changes are not lost.
  fw::Result<AppSettings> update(const std::function<void(AppSettings&)>& change);

  fw::KvStore& store() { return *store_; }

 private:
  void write_record(const AppSettings& s, const std::map<std::string, std::string>& keep_keys);
  std::optional<std::string> cached_key(const std::string& id);
  fw::Result<void> store_key(const std::string& id, const std::string& key);

  std::shared_ptr<fw::KvStore> store_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  std::mutex cache_mu_;
  std::map<std::string, std::optional<std::string>> key_cache_;
  // After a failed read the credential store is left alone for a while (one warning, not one per
  // provider and load).
  std::chrono::steady_clock::time_point unreachable_until_{};
};

// The backend of the application: its managed SettingsBackend, else the process-wide default one
// (opened on first use; a store that cannot be opened ends the program with "Failed to initialize
// store").
SettingsBackend& settings_backend(fw::App* app = nullptr);
AppSettings load_settings(fw::App& app);
fw::Result<void> save_settings(fw::App& app, AppSettings settings);

// Dictionary words that earlier builds learned by mistake: punctuation inside, or a sentence end
// glued to the next sentence ("end.Next").
bool is_junk_dictionary_entry(std::string_view word);

}  // namespace tivok
