#include "settings/store.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstdlib>

#include "fw/app.h"
#include "base/log.h"
#include "settings/data_dir.h"
#include "settings/defaults.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("settings");
constexpr const char* kKey = "settings";
constexpr const char* kCredentialService = "Tivok Derizur";

bool stored(const json& raw, const char* key) { return raw.is_object() && raw.contains(key); }

uint64_t stored_schema_version(const json& raw) {
  if (!raw.is_object()) return 0;
  auto it = raw.find("settings_schema_version");
  if (it == raw.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  int64_t v = it->get<int64_t>();
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// Members of the stored object tried one at a time on top of the defaults.
AppSettings salvage(const json& raw) {
  json merged = get_default_settings().to_json();
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    std::optional<json> replaced;
    if (merged.contains(it.key())) replaced = merged[it.key()];
    merged[it.key()] = it.value();
    if (!AppSettings::from_json(merged).ok()) {
      fw::log::warn(kTarget, "Dropping invalid settings field '{}', keeping its default", it.key());
      if (replaced) merged[it.key()] = *replaced;
      else merged.erase(it.key());
    }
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
                                 std::shared_ptr<platform::CredentialStore> credentials)
    : store_(std::move(store)), credentials_(std::move(credentials)) {}

fw::Result<std::shared_ptr<SettingsBackend>> SettingsBackend::open_default() {
  FW_TRY_ASSIGN(auto dir, app_data_dir());
  FW_TRY_ASSIGN(auto store, fw::KvStore::open(dir / "settings_store.json"));
  return std::make_shared<SettingsBackend>(store, platform::make_secret_service_store(kCredentialService));
}

std::optional<std::string> SettingsBackend::cached_key(const std::string& id) {
  {
    std::lock_guard lock(cache_mu_);
    auto it = key_cache_.find(id);
    if (it != key_cache_.end()) return it->second;
  }
  {
    std::lock_guard lock(cache_mu_);
    if (std::chrono::steady_clock::now() < unreachable_until_) return std::nullopt;
  }
  auto r = credentials_->get(id);
  if (!r) {
    fw::log::warn(kTarget, "Could not read the API keys from the credential store: {}", r.error());
    std::lock_guard lock(cache_mu_);
    unreachable_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    return std::nullopt;  // not cached: a read after the pause tries again
  }
  std::lock_guard lock(cache_mu_);
  key_cache_[id] = *r;
  return *r;
}

fw::Result<void> SettingsBackend::store_key(const std::string& id, const std::string& key) {
  {
    std::lock_guard lock(cache_mu_);
    auto it = key_cache_.find(id);
    if (it != key_cache_.end() && it->second.value_or("") == key) return {};
  }
  auto r = key.empty() ? credentials_->remove(id) : credentials_->set(id, key);
  if (!r) return fw::err("Failed to store the API key of provider '{}': {}", id, r.error());
  std::lock_guard lock(cache_mu_);
  key_cache_[id] = key.empty() ? std::nullopt : std::optional<std::string>(key);
  return {};
}

void SettingsBackend::write_record(const AppSettings& s, const std::map<std::string, std::string>& keep_keys) {
  json doc = s.to_json();  // key values blanked
  for (const auto& [id, key] : keep_keys) doc["post_process_api_keys"][id] = key;
  store_->set(kKey, std::move(doc));
}

AppSettings SettingsBackend::load() {
  std::optional<json> value = store_->get(kKey);
  AppSettings s;
  std::map<std::string, std::string> unmoved;  // keys still in the file after a failed move
  if (!value) {
    s = get_default_settings();
    write_record(s, {});
  } else {
    const json& raw = *value;
    bool dirty = false;
    auto decoded = AppSettings::from_json(raw);
    if (decoded) {
      s = std::move(decoded).value();
    } else {
      fw::log::warn(kTarget, "Failed to parse stored settings ({}); salvaging valid fields", decoded.error());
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
      if (auto r = store_key(id, key); r) {
        dirty = true;
      } else {
        fw::log::error(kTarget, "Failed to move the API key of provider '{}' to the credential store", id);
        unmoved[id] = key;
      }
    }
    dirty |= apply_settings_migrations(s, raw);
    for (const auto& b : default_bindings()) {
      if (!s.bindings.count(b.id)) {
        fw::log::debug(kTarget, "Adding missing binding: {}", b.id);
        s.bindings.emplace(b.id, b);
        dirty = true;
      }
    }
    if (dirty) write_record(s, unmoved);
  }
  if (migrate_post_process_providers(s)) write_record(s, unmoved);
  std::vector<std::string> ids;
  for (const auto& [id, key] : s.post_process_api_keys.keys) ids.push_back(id);
  for (const auto& p : s.post_process_providers) ids.push_back(p.id);
  for (const auto& id : ids)
    if (auto key = cached_key(id)) s.post_process_api_keys.keys[id] = *key;
  return s;
}

fw::Result<void> SettingsBackend::save(AppSettings s) {
  std::vector<std::string> failures;
  for (const auto& [id, key] : s.post_process_api_keys.keys) {
    auto r = store_key(id, key);
    if (r) continue;
    if (key.empty()) fw::log::warn(kTarget, "{}", r.error());  // nothing is lost: there was no key to keep
    else failures.push_back(r.error());
  }
  write_record(s, {});
  if (!failures.empty()) return fw::Err{failures.front()};
  return {};
}

fw::Result<AppSettings> SettingsBackend::update(const std::function<void(AppSettings&)>& change) {
  static std::mutex process_wide;  // one settings change at a time in the process
  std::lock_guard lock(process_wide);
  AppSettings s = load();
  change(s);
  FW_TRY(save(s));
  return s;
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
