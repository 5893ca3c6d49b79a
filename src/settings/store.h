#pragma once
// Loading and saving the settings record in the store file "settings_store.json" (key
// "settings"), with salvage of valid fields, migrations to the current schema, and the providers'
// API keys kept in the system credential store, never in the file.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  // Replaces the stored record and answers once it is on disk. Only the providers in the key map
  // are written to the credential store; the others keep their items. A key the credential store
  // refuses is reported, never written to the file; the rest of the record is saved all the same. A key
  // that earlier builds kept in the file stays there until it can be moved. A file that cannot be
  // written is reported and the record the change replaced is put back, so the refused change
  // neither shows in a later load nor reaches the file once it can be written again.
  fw::Result<void> save(AppSettings settings);
  // The record as load gives it but with an empty key map, without a call to the credential
  // store. It writes only the defaults on a first start and a damaged record's repair. Saving
  // such a copy leaves every stored key as it is, a key still kept in the file included.
  AppSettings load_without_keys();
  // A key-free copy, changed, then saved, under one process-wide lock (that saves take too), so
  // concurrent changes are not lost. Only keys that `change` puts in the map are stored.
  fw::Result<AppSettings> update(const std::function<void(AppSettings&)>& change);

  // Puts in `s` the key of each provider that the credential store has already given, and an
  // empty one for the rest, without asking the store; true when some key is still unknown and
  // fetch_keys could bring it.
  bool fill_known_keys(AppSettings& s);
  // Asks the credential store for each id whose key is unknown (blocking); true when a non-empty
  // key became known. False at once while another fetch runs.
  bool fetch_keys(const std::vector<std::string>& ids);

  fw::KvStore& store() { return *store_; }

 private:
  // What the credential store holds for a provider: unknown (no answer yet), no item, or a key.
  struct KeyState {
    bool known = false;
    std::optional<std::string> key;
  };
  AppSettings read(bool with_keys);
  // save; with `keys_set_by_change` an empty key removes the item even when it was never read.
  fw::Result<void> save_record(AppSettings s, bool keys_set_by_change);
  uint64_t write_record(const AppSettings& s);
  // Keeps a key found in the file there without asking the credential store.
  void keep_legacy_key(const std::string& id, const std::string& key);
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
  std::atomic<bool> fetching_{false};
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
// The plain read: the record without API keys, never waiting for the credential store. Saving it
// (or a changed copy) keeps the stored keys.
AppSettings load_settings(fw::App& app);
// The record with the keys from the credential store, which may take long to answer: only what
// sends a key to a provider reads this way.
AppSettings load_settings_with_keys(fw::App& app);
// For the settings page: the keys known so far, the others empty. When some are unknown a
// background read asks the credential store, and once it brings a key "settings-changed"
// {"setting": "post_process_api_keys"} tells the windows to read again.
AppSettings load_settings_for_page(fw::App& app);
fw::Result<void> save_settings(fw::App& app, AppSettings settings);

// Dictionary words that earlier builds learned by mistake: punctuation inside, or a sentence end
// glued to the next sentence ("end.Next").
bool is_junk_dictionary_entry(std::string_view word);

}  // namespace tivok
