// The application's one settings backend: the store in the data folder and the desktop's keyring.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "fw/app.h"
#include "fw/app_threads.h"
#include "settings/data_dir.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("settings");
constexpr const char* kCredentialService = "Tivok Derizur";

// "<file>.corrupt-<unix time>", with "-<n>" when that is taken.
std::filesystem::path free_aside_name(const std::filesystem::path& file) {
  const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string stem = fmt::format("{}.corrupt-{}", file.string(), epoch);
  std::filesystem::path target = stem;
  struct stat st {};
  // lstat looks at the name itself, so even a dangling symlink counts as taken. If "x.corrupt-50"
  // exists, the next candidate is "x.corrupt-50-1", then "x.corrupt-50-2".
  for (int n = 1; n < 100 && ::lstat(target.c_str(), &st) == 0; ++n) target = fmt::format("{}-{}", stem, n);
  return target;
}

}  // namespace

fw::Result<std::shared_ptr<fw::KvStore>> open_settings_store(const std::filesystem::path& file) {
  struct stat st {};
  // A missing file, or anything that is not a regular file, skips the size check and goes straight
  // to the open below. The limit itself is still accepted: 16777216 bytes stay, 16777217 are moved
  // aside.
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kMaxSettingsFileBytes) {
    // Read whole and rewritten at every change, such a file would stall each one for seconds.
    const std::filesystem::path aside = free_aside_name(file);
    // The new name only adds a suffix to the old path, so the rename stays within one directory
    // and copies no data. When it fails, the function returns before the oversized file is opened.
    if (::rename(file.c_str(), aside.c_str()) != 0)
      return fw::err("cannot move the oversized settings file {} aside: {}", file.string(), std::strerror(errno));
    fw::log::warn(kTarget, "The settings file {} holds {} bytes, more than settings can take ({}); kept it as {} and "
                  "started from the defaults",
                  file.string(), st.st_size, kMaxSettingsFileBytes, aside.string());
  }
  return fw::KvStore::open(file);
}

fw::Result<std::shared_ptr<SettingsBackend>> SettingsBackend::open_default(bool with_credentials) {
  FW_TRY_ASSIGN(auto dir, app_data_dir());
  FW_TRY_ASSIGN(auto store, open_settings_store(dir / "settings_store.json"));
  // With a null credential store, cached_key answers "unknown" for each id not in its cache, and a
  // key found in the file stays there.
  return std::make_shared<SettingsBackend>(
      store, with_credentials ? platform::make_secret_service_store(kCredentialService) : nullptr);
}

SettingsBackend& settings_backend(fw::App* app) {
  if (app)
    if (auto managed = app->try_state<SettingsBackend>()) return *managed;
  // Initialized once, even when several threads arrive together, and not at all while the app
  // supplies its own backend. The function returns a reference and so has no way to report a
  // failed open to its caller.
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

AppSettings load_settings(fw::App& app) { return settings_backend(&app).load_without_keys(); }
AppSettings load_settings_without_keys(fw::App& app) { return load_settings(app); }
AppSettings load_settings_with_keys(fw::App& app) { return settings_backend(&app).load(); }

AppSettings load_settings_for_page(fw::App& app) {
  SettingsBackend& backend = settings_backend(&app);
  AppSettings s = backend.load_without_keys();
  // This also adds an entry for each provider to the key map, so the ids gathered below include
  // providers whose key is still unknown.
  if (!backend.fill_known_keys(s)) return s;
  std::vector<std::string> ids;
  for (const auto& [id, key] : s.post_process_api_keys.keys) ids.push_back(id);
  // The thread holds references to the app and the backend, so both must outlive it; the ids are
  // moved in because this function returns first.
  fw::app_threads(app).spawn([&app, &backend, ids = std::move(ids)] {
    // No event without a new non-empty key: otherwise a window that reads again on each event
    // could keep starting fetches during an outage.
    if (!backend.fetch_keys(ids)) return;
    nlohmann::ordered_json stored = nlohmann::ordered_json::object();  // the store form: no key value
    for (const auto& id : ids) stored[id] = "";
    fw::log::debug(kTarget, "The credential store answered; asking the windows to read the API keys");
    app.emit("settings-changed", {{"setting", "post_process_api_keys"}, {"value", std::move(stored)}});
  });
  return s;
}

// Blocks until the record is written, and may also wait for another change or the credential
// store.
fw::Result<void> save_settings(fw::App& app, AppSettings settings) {
  return settings_backend(&app).save(std::move(settings));
}

}  // namespace tivok
