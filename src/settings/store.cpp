#include "settings/store.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/log.h"
#include "settings/defaults.h"
#include "settings/read_without_keys.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("settings");
constexpr const char* kKey = "settings";

// One settings change at a time in the process: a save that fails puts back exactly the record
// it replaced.
std::recursive_mutex& change_mutex() {
  static std::recursive_mutex mu;
  return mu;
}

bool stored(const json& raw, const char* key) { return raw.is_object() && raw.contains(key); }

uint64_t stored_schema_version(const json& raw) {
  if (!raw.is_object()) return 0;
  auto it = raw.find("settings_schema_version");
  if (it == raw.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// The bindings of the defaults a record lacks; true when it lacked any.
bool add_missing_bindings(AppSettings& s, bool log) {
  bool added = false;
  for (const auto& b : default_bindings()) {
    if (s.bindings.count(b.id)) continue;
    if (log) fw::log::debug(kTarget, "Adding missing binding: {}", b.id);
    s.bindings.emplace(b.id, b);
    added = true;
  }
  return added;
}

bool decodes(const json& merged) { return AppSettings::from_json(merged).ok(); }

// A list or map member that failed as a whole, rebuilt from the elements that read: the bad ones
// are dropped with a warning each. False when not even the empty container reads.
bool salvage_elements(json& merged, const std::string& key, const json& value) {
  if (!value.is_array() && !value.is_object()) return false;
  merged[key] = value.is_array() ? json::array() : json::object();
  if (!decodes(merged)) return false;
  json& kept = merged[key];
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      kept.push_back(value[i]);
      if (decodes(merged)) continue;
      kept.erase(kept.size() - 1);
      fw::log::warn(kTarget, "Dropping invalid element {} of settings field '{}'", i, key);
    }
  } else {
    for (auto it = value.begin(); it != value.end(); ++it) {
      kept[it.key()] = it.value();
      if (decodes(merged)) continue;
      kept.erase(it.key());
      fw::log::warn(kTarget, "Dropping invalid entry '{}' of settings field '{}'", it.key(), key);
    }
  }
  return true;
}

// Members of the stored object tried one at a time on top of the defaults.
AppSettings salvage(const json& raw) {
  json merged = get_default_settings().to_json();
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    std::optional<json> replaced;
    if (merged.contains(it.key())) replaced = merged[it.key()];
    merged[it.key()] = it.value();
    if (decodes(merged)) continue;
    if (salvage_elements(merged, it.key(), it.value())) continue;
    fw::log::warn(kTarget, "Dropping invalid settings field '{}', keeping its default", it.key());
    if (replaced) merged[it.key()] = *replaced;
    else merged.erase(it.key());
  }
  auto final_record = AppSettings::from_json(merged);
  if (!final_record) {
    fw::log::warn(kTarget, "Failed to reassemble salvaged settings ({}); falling back to defaults",
                  final_record.error());
    return get_default_settings();
  }
  return std::move(final_record).value();
}

// Brings a record read from `raw` to the current schema; true when anything changed.
bool apply_settings_migrations(AppSettings& s, const json& raw) {
  bool dirty = false;
  if (!stored(raw, "onboarding_completed")) {
    s.onboarding_completed = !s.selected_model.empty();
    dirty = true;
  }
  if (!stored(raw, "whats_new_last_seen_version")) {
    s.whats_new_last_seen_version.clear();
    dirty = true;
  }
  if (!stored(raw, "shortcut_activation") && stored(raw, "push_to_talk") && raw["push_to_talk"].is_boolean()) {
    s.shortcut_activation = raw["push_to_talk"].get<bool>() ? ShortcutActivation::PushToTalk : ShortcutActivation::Toggle;
    dirty = true;
  }
  if (!stored(raw, "chinese_script")) {
    if (s.selected_language == "zh-Hans") {
      s.chinese_script = ChineseScript::Simplified;
      s.selected_language = "zh";
    } else if (s.selected_language == "zh-Hant") {
      s.chinese_script = ChineseScript::Traditional;
      s.selected_language = "zh";
    } else {
      s.chinese_script = ChineseScript::AsTranscribed;
    }
    dirty = true;
  }
  uint64_t version = stored_schema_version(raw);
  if (version < kSettingsSchemaVersion) {
    if (version == 0) {
      auto it = raw.is_object() ? raw.find("vocrin_gpu_device") : raw.end();
      if (raw.is_object() && it != raw.end() && it->is_number_integer() && it->get<int64_t>() >= 1)
        s.vocrin_accelerator = VocrinAcceleratorSetting::Auto;
    }
    if (version <= 1) s.vocrin_gpu_device.reset();
    if (version <= 2) s.reliable_paste = true;
    size_t before = s.custom_words.size();
    std::erase_if(s.custom_words, [](const std::string& w) { return is_junk_dictionary_entry(w); });
    if (s.custom_words.size() != before) fw::log::debug(kTarget, "Removed junk Dictionary entries learned by an earlier build");
    s.settings_schema_version = kSettingsSchemaVersion;
    dirty = true;
  }
  if (s.vocrin_accelerator == VocrinAcceleratorSetting::Gpu && !s.vocrin_gpu_device) {
    s.vocrin_accelerator = VocrinAcceleratorSetting::Auto;
    dirty = true;
  }
  if (!stored(raw, "overlay_style")) {
    bool none = stored(raw, "overlay_position") && raw["overlay_position"] == "none";
    s.overlay_style = none ? OverlayStyle::None : OverlayStyle::Live;
    dirty = true;
  }
  return dirty;
}

}  // namespace

bool is_junk_dictionary_entry(std::string_view word) {
  if (word.find_first_of(":;!,?") != std::string_view::npos) return true;
  std::vector<UChar32> cps;
  int32_t i = 0, n = static_cast<int32_t>(word.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(word.data(), i, n, c);
    cps.push_back(c);
  }
  for (size_t k = 0; k + 2 < cps.size(); ++k)
    if (cps[k] >= 0 && u_isULowercase(cps[k]) && cps[k + 1] == '.' && cps[k + 2] >= 0 && u_isUUppercase(cps[k + 2]))
      return true;
  return false;
}

SettingsBackend::SettingsBackend(std::shared_ptr<fw::KvStore> store,
                                 std::shared_ptr<platform::CredentialStore> credentials,
                                 std::chrono::milliseconds credential_pause)
    : store_(std::move(store)), credentials_(std::move(credentials)), credential_pause_(credential_pause) {}

bool SettingsBackend::credentials_paused() {
  std::lock_guard lock(cache_mu_);
  return std::chrono::steady_clock::now() < paused_until_;
}

void SettingsBackend::credentials_failed(const std::string& error) {
  std::lock_guard lock(cache_mu_);
  paused_until_ = std::chrono::steady_clock::now() + credential_pause_;
  if (outage_reported_) return;
  outage_reported_ = true;
  fw::log::warn(kTarget, "Could not read the API keys from the credential store: {}", error);
}

SettingsBackend::KeyState SettingsBackend::cached_key(const std::string& id) {
  {
    std::lock_guard lock(cache_mu_);
    auto it = key_cache_.find(id);
    if (it != key_cache_.end()) return {true, it->second};
  }
  if (!credentials_ || credentials_paused()) return {};
  auto r = credentials_->get(id);
  if (!r) {
    credentials_failed(r.error());
    return {};  // unknown, not cached: a later read tries again
  }
  std::lock_guard lock(cache_mu_);
  outage_reported_ = false;
  key_cache_[id] = *r;
  return {true, *r};
}

fw::Result<void> SettingsBackend::store_key(const std::string& id, const std::string& key) {
  {
    std::lock_guard lock(cache_mu_);
    auto it = key_cache_.find(id);
    if (it != key_cache_.end() && it->second == key) return {};
  }
  if (!credentials_) return fw::err("Failed to store the API key of provider '{}': no credential store is used", id);
  if (credentials_paused()) return fw::err("Failed to store the API key of provider '{}': the credential store is not reachable", id);
  auto r = credentials_->set(id, key);
  if (!r) {
    credentials_failed(r.error());
    return fw::err("Failed to store the API key of provider '{}': {}", id, r.error());
  }
  std::lock_guard lock(cache_mu_);
  outage_reported_ = false;
  key_cache_[id] = key;
  return {};
}

fw::Result<void> SettingsBackend::remove_key(const std::string& id) {
  if (!credentials_) return fw::err("Failed to remove the API key of provider '{}': no credential store is used", id);
  if (credentials_paused()) return fw::err("Failed to remove the API key of provider '{}': the credential store is not reachable", id);
  auto r = credentials_->remove(id);
  if (!r) {
    credentials_failed(r.error());
    return fw::err("Failed to remove the API key of provider '{}': {}", id, r.error());
  }
  std::lock_guard lock(cache_mu_);
  outage_reported_ = false;
  key_cache_[id] = std::nullopt;
  return {};
}

bool SettingsBackend::move_legacy_key(const std::string& id, const std::string& key) {
  if (!credentials_) {
    // Moved by a run that uses the credential store.
    std::lock_guard lock(cache_mu_);
    unmoved_.insert_or_assign(id, key);
    return false;
  }
  if (store_key(id, key)) {
    std::lock_guard lock(cache_mu_);
    unmoved_.erase(id);
    return true;
  }
  std::lock_guard lock(cache_mu_);
  if (unmoved_.insert_or_assign(id, key).second)
    fw::log::error(kTarget, "Failed to move the API key of provider '{}' to the credential store; it stays in the settings file for now", id);
  return false;
}

void SettingsBackend::keep_legacy_key(const std::string& id, const std::string& key) {
  std::lock_guard lock(cache_mu_);
  unmoved_.insert_or_assign(id, key);
}

uint64_t SettingsBackend::write_record(const AppSettings& s) {
  json doc = s.to_json();  // key values blanked
  json& keys = doc["post_process_api_keys"];
  // A key-free copy has no ids: the stored ones and the providers' stay listed.
  if (std::optional<json> before = store_->get(kKey); before && before->is_object())
    if (auto it = before->find("post_process_api_keys"); it != before->end() && it->is_object())
      for (auto k = it->begin(); k != it->end(); ++k)
        if (!keys.contains(k.key())) keys[k.key()] = "";
  for (const auto& p : s.post_process_providers)
    if (!keys.contains(p.id)) keys[p.id] = "";
  {
    std::lock_guard lock(cache_mu_);
    for (const auto& [id, key] : unmoved_) keys[id] = key;
  }
  return store_->set(kKey, std::move(doc));
}

AppSettings SettingsBackend::load() { return read(true); }

AppSettings SettingsBackend::read(bool with_keys) {
  const std::optional<json> value = store_->get(kKey);
  AppSettings s;
  bool dirty = false;
  if (!value) {
    s = get_default_settings();
    dirty = true;
  } else {
    const json& raw = *value;
    auto decoded = AppSettings::from_json(raw);
    if (decoded) {
      s = std::move(decoded).value();
    } else {
      fw::log::warn(kTarget, "Failed to parse stored settings ({}); salvaging valid fields", decoded.error());
      if (auto kept = store_->keep_damaged_copy())
        fw::log::warn(kTarget, "Kept the damaged settings file as {}", kept->string());
      if (raw.is_object()) {
        s = salvage(raw);
      } else {
        fw::log::warn(kTarget, "Stored settings are not a JSON object; falling back to defaults");
        s = get_default_settings();
      }
      dirty = true;
    }
    for (const auto& [id, key] : s.post_process_api_keys.keys) {
      if (key.empty()) continue;
      if (!with_keys) keep_legacy_key(id, key);
      else if (move_legacy_key(id, key)) dirty = true;
    }
    dirty |= apply_settings_migrations(s, raw);
    dirty |= add_missing_bindings(s, true);
  }
  dirty |= migrate_post_process_providers(s);
  if (dirty) {
    // Written back only over the record it was read from: a save meanwhile stays. A change under
    // way (perhaps waiting for the keyring) writes a record itself.
    std::unique_lock lock(change_mutex(), std::try_to_lock);
    if (lock.owns_lock() && store_->get(kKey) == value) write_record(s);
  }
  if (!with_keys) {
    s.post_process_api_keys.keys.clear();
    return s;
  }
  std::vector<std::string> ids;
  for (const auto& [id, key] : s.post_process_api_keys.keys) ids.push_back(id);
  for (const auto& p : s.post_process_providers) ids.push_back(p.id);
  for (const auto& id : ids)
    if (auto state = cached_key(id); state.known && state.key) s.post_process_api_keys.keys[id] = *state.key;
  return s;
}

AppSettings SettingsBackend::load_without_keys() {
  std::optional<json> value = store_->get(kKey);
  AppSettings s;
  if (!value) {
    s = get_default_settings();
    // A first start stores the defaults, unless a change came first or is under way.
    std::unique_lock lock(change_mutex(), std::try_to_lock);
    if (lock.owns_lock() && !store_->get(kKey)) write_record(s);
  } else if (auto decoded = AppSettings::from_json(*value); decoded) {
    s = std::move(decoded).value();
    // A key left in the file by an earlier build stays there until a full load moves it.
    for (const auto& [id, key] : s.post_process_api_keys.keys)
      if (!key.empty()) keep_legacy_key(id, key);
    apply_settings_migrations(s, *value);
    add_missing_bindings(s, false);
  } else {
    return read(false);  // salvaged, logged and kept aside once
  }
  migrate_post_process_providers(s);
  s.post_process_api_keys.keys.clear();
  return s;
}

AppSettings load_without_keys(SettingsBackend& backend) { return backend.load_without_keys(); }

bool SettingsBackend::fill_known_keys(AppSettings& s) {
  std::vector<std::string> ids;
  for (const auto& [id, key] : s.post_process_api_keys.keys) ids.push_back(id);
  for (const auto& p : s.post_process_providers) ids.push_back(p.id);
  bool unknown = false;
  std::lock_guard lock(cache_mu_);
  for (const auto& id : ids) {
    auto& shown = s.post_process_api_keys.keys[id];
    if (auto it = key_cache_.find(id); it != key_cache_.end()) shown = it->second.value_or("");
    else if (auto legacy = unmoved_.find(id); legacy != unmoved_.end()) shown = legacy->second;
    else unknown = true;
  }
  return unknown && credentials_ && !fetching_.load();
}

bool SettingsBackend::fetch_keys(const std::vector<std::string>& ids) {
  if (fetching_.exchange(true)) return false;
  bool brought = false;
  for (const auto& id : ids) {
    {
      std::lock_guard lock(cache_mu_);
      if (key_cache_.count(id)) continue;
    }
    if (auto state = cached_key(id); state.known && state.key && !state.key->empty()) brought = true;
  }
  fetching_.store(false);
  return brought;
}

fw::Result<void> SettingsBackend::save(AppSettings s) { return save_record(std::move(s), false); }

fw::Result<void> SettingsBackend::save_record(AppSettings s, bool keys_set_by_change) {
  std::lock_guard lock(change_mutex());
  std::vector<std::string> failures;
  for (const auto& [id, key] : s.post_process_api_keys.keys) {
    std::optional<std::string> unmoved;
    std::optional<std::string> known;  // the key this backend has seen in the credential store
    {
      std::lock_guard lock(cache_mu_);
      if (auto it = unmoved_.find(id); it != unmoved_.end()) unmoved = it->second;
      if (auto it = key_cache_.find(id); it != key_cache_.end()) known = it->second.value_or("");
    }
    if (key.empty()) {
      {
        std::lock_guard lock(cache_mu_);
        unmoved_.erase(id);  // the user cleared the key shown to them
      }
      // Only a key that was read, or one a change cleared by name, can have been cleared: an
      // unknown one is left alone.
      if (known ? !known->empty() : keys_set_by_change && credentials_)
        if (auto r = remove_key(id); !r) failures.push_back(r.error());
      continue;
    }
    if (unmoved && *unmoved == key) {
      move_legacy_key(id, key);  // stays in the file when it cannot be moved
      continue;
    }
    if (auto r = store_key(id, key); !r) {
      failures.push_back(r.error());
    } else {
      // The new key replaces one left in the file, which a later load would move over it.
      std::lock_guard lock(cache_mu_);
      unmoved_.erase(id);
    }
  }
  std::optional<json> replaced = store_->get(kKey);
  auto written = store_->wait_written(write_record(s));
  if (!written) {
    // Answered as failed: the change must not show in a later read, nor reach the file once the
    // disk takes writes again.
    if (replaced) store_->set(kKey, std::move(*replaced));
    return fw::err("Failed to save settings: {}", written.error());
  }
  if (!failures.empty()) return fw::Err{failures.front()};
  return {};
}

fw::Result<AppSettings> SettingsBackend::update(const std::function<void(AppSettings&)>& change) {
  std::lock_guard lock(change_mutex());
  // Every key in the copy's map after the change was put there by it.
  AppSettings s = load_without_keys();
  change(s);
  FW_TRY(save_record(s, true));
  return s;
}

}  // namespace tivok
