#pragma once
// The generated application context: configuration, window permissions and the embedded interface.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fw/assets.h"
#include "gen/app_config.h"
#include "gen/permissions.h"

// A window the start-up code creates (not part of the configuration).
struct AppWindowConfig {
  std::string label;
  std::string title;
  std::string page;  // path of the page in the embedded interface
  int width = 800;
  int height = 600;
  bool visible = true;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  PermissionTable permissions;
  fw::AssetTable assets;
  std::vector<uint8_t> default_window_icon;  // 32 x 32 RGBA
  std::vector<AppWindowConfig> windows;      // created in code: `main` and `recording_overlay`
  const AppWindowConfig* window(const std::string& label) const;
};

// Call on a thread with at least an 8 MiB stack.
AppContext build_app_context(fw::AssetTable assets);

// The update host's manifest and the minisign public key (base64 of the key file's two lines).
extern const char* const kUpdateEndpoint;
extern const char* const kUpdatePublicKey;
