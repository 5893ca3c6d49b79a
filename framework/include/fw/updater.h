#pragma once
// The updater behind the pages' "plugin:updater|..." operations: it reads the update manifest,
// offers a newer version for this platform, downloads it with progress, checks its minisign
// signature and puts it in place of the installed file.
//
// Manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url", "signature"}}}.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "fw/plugin.h"

namespace fw {

class App;

struct UpdaterConfig {
  std::string endpoint;        // the manifest's address
  std::string public_key;      // the minisign public key as configured
  std::string current_version;
  std::string target;          // the manifest's platform key, "linux-x86_64"
  std::filesystem::path install_path;  // the file an update replaces
  std::function<Result<nlohmann::json>(const std::string& endpoint)> fetch_manifest;
  // The signature's trusted comment when `signature` (the manifest's text) signs `data` under
  // `public_key`.
  std::function<Result<std::string>(std::string_view public_key, std::string_view data, std::string_view signature)>
      verify;
  // The name a release's trusted comment starts with, before its version: "<name> <version>".
  std::string release_name;
  // True when `candidate` is a later version than `current`; false when either does not parse.
  std::function<bool(const std::string& candidate, const std::string& current)> newer;
  size_t max_download_bytes = size_t{1} << 30;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  // The update on offer as the pages read it ({"version", "currentVersion", "date", "body",
  // "rawJson"}), or none when the manifest holds no later version.
  Result<std::optional<nlohmann::json>> check();

  // Downloads the update the last check offered, checks its signature and installs it. `progress`
  // receives {"event": "Started", "data": {"contentLength"}}, then {"event": "Progress", "data":
  // {"chunkLength"}} as bytes arrive, and {"event": "Finished"} once the download is complete.
  Result<void> download_and_install(const std::function<void(const nlohmann::json&)>& progress);

 private:
  Result<std::string> download(const std::string& url, const std::function<void(const nlohmann::json&)>& progress);
  Result<void> install(const std::string& bytes);

  UpdaterConfig config_;
  std::mutex mu_;
  std::optional<nlohmann::json> offered_;  // the manifest of the last update offered
  std::atomic<bool> busy_{false};
};

// Registers the updater as managed state and its operations "updater:check" and
// "updater:download_and_install" (progress as "updater-download-progress" to the calling window).
std::unique_ptr<Plugin> make_updater_plugin(std::function<UpdaterConfig()> config);

// The version a release's trusted comment names: its second word when the first is `name`
// ("tivok-derizur 1.0.31"); none otherwise.
std::optional<std::string> signed_release_version(std::string_view comment, std::string_view name);

}  // namespace fw
