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
  // After a failed credential-store call the store is left alone for `credential_pause` (one
  // warning per outage, not one per provider and load).
  // `credentials` may be null: every key is then unknown and saves leave the keys alone.
  SettingsBackend(std::shared_ptr<fw::KvStore> store, std::shared_ptr<platform::CredentialStore> credentials,
                  std::chrono::milliseconds credential_pause = std::chrono::seconds(2));

  // The store in the data directory and the desktop's Secret Service; without credentials (the
  // command-line jobs) no key is read or written and the credential store is never contacted.
  static fw::Result<std::shared_ptr<SettingsBackend>> open_default(bool with_credentials = true);

  // A fresh copy of the record; every problem with the stored data is repaired and logged. A key
  // that could not be read from the credential store is empty in the copy, and such an "unknown"
  // key is never removed by a later save.
  AppSettings load();
  // Replaces the stored record and answers once it is on disk. A key the credential store refuses
  // is reported, never written to the file; the rest of the record is saved all the same. A key
  // that earlier builds kept in the file stays there until it can be moved. A file that cannot be
  // written is reported and the record the change replaced is put back, so the refused change
  // neither shows in a later load nor reaches the file once it can be written again.
  fw::Result<void> save(AppSettings settings);
  // load, change, save under one process-wide lock (that saves take too), so concurrent changes
  // are not lost.
  fw::Result<AppSettings> update(const std::function<void(AppSettings&)>& change);

  fw::KvStore& store() { return *store_; }

 private:
  // What the credential store holds for a provider: unknown (no answer yet), no item, or a key.
  struct KeyState {
    bool known = false;
    std::optional<std::string> key;
  };
  uint64_t write_record(const AppSettings& s);
  KeyState cached_key(const std::string& id);
  fw::Result<void> store_key(const std::string& id, const std::string& key);
  fw::Result<void> remove_key(const std::string& id);
  bool credentials_paused();
  void credentials_failed(const std::string& error);
  // Moves a key found in the file; false when it has to stay there.
  bool move_legacy_key(const std::string& id, const std::string& key);

  std::shared_ptr<fw::KvStore> store_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  const std::chrono::milliseconds credential_pause_;
  std::mutex cache_mu_;
  std::map<std::string, std::optional<std::string>> key_cache_;  // ids absent: unknown
  std::map<std::string, std::string> unmoved_;  // keys that stay in the file until they can be moved
  std::chrono::steady_clock::time_point paused_until_{};
  bool outage_reported_ = false;
};

// A settings file larger than this is no settings record: it is moved aside like a damaged one.
inline constexpr uint64_t kMaxSettingsFileBytes = 16u << 20;

// The store on `file`; a file above kMaxSettingsFileBytes is first renamed to
// "<file>.corrupt-<unix time>" (logged), so the store starts empty and the defaults are used.
fw::Result<std::shared_ptr<fw::KvStore>> open_settings_store(const std::filesystem::path& file);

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
