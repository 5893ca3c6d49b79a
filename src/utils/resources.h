#pragma once
// The application's resource folder (it holds `resources/...`), registered as managed state.
#include <filesystem>
#include <string>

#include "base/result.h"

namespace fw {
class App;
}

namespace tivok {

struct ResourceDir {
  std::filesystem::path path;
};

// `relative` inside the registered resource folder; an error when none is registered.
fw::Result<std::filesystem::path> resolve_resource(fw::App& app, const std::string& relative);

}  // namespace tivok
