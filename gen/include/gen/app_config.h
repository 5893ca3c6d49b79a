#pragma once
// The generated configuration: identity, page sources, web security, bundle and plugin settings.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;
  std::string build;
};

// Parses "1.0.30" or "1.2.3-rc.1+abc"; nullopt for anything else.
std::optional<SemanticVersion> parse_semantic_version(const std::string& text);
// True when `candidate` is a later version than `current` (build metadata ignored, one leading
// "v" allowed); false when either does not parse.
bool semantic_version_newer(const std::string& candidate, const std::string& current);

struct AssetScopeConfig {
  bool enabled = true;
  std::vector<std::string> allow;  // path patterns, folder variables first ("$APPDATA/...")
  std::vector<std::string> deny;
  bool dotted_names_match = true;
};

struct DiskImageLayout {
  int window_width = 660;
  int window_height = 400;
  int app_x = 180, app_y = 170;
  int link_x = 480, link_y = 170;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
  std::string macos_minimum_system_version;
  DiskImageLayout dmg;
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;

  // Windows are created in code at start-up; the configuration declares none.
  std::vector<std::string> windows;
  bool macos_private_api = true;
  bool global_script_object = false;
  bool freeze_prototype = false;
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  AssetScopeConfig asset_scope;

  std::string dev_url;
  std::string frontend_dist;
  BundleConfig bundle;
  nlohmann::json plugins;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
};
