#pragma once
// The generated application context: identity, the two windows and the embedded interface.
#include <string>
#include <vector>

#include "fw/assets.h"

struct AppWindowConfig {
  std::string label;
  std::string title;
  std::string page;  // path of the page in the embedded interface
  int width = 800;
  int height = 600;
  bool visible = true;
};

struct AppContext {
  std::string identifier;
  std::string product_name;
  std::vector<AppWindowConfig> windows;
  fw::AssetTable assets;
  const AppWindowConfig* window(const std::string& label) const;
};

AppContext build_app_context(fw::AssetTable assets);
