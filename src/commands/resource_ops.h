#pragma once
// The pages' platform operations on the application's resource folder: resolving a file name in
// it ("plugin:path|resolve_directory" with the directory "Resource") and opening the licence
// files with the system's default application ("plugin:opener|open_path").
#include <filesystem>
#include <string>

#include "base/result.h"

namespace fw {
class App;
}

namespace tivok {

// `name` inside `root`; refused when it is absolute or climbs out of the folder.
fw::Result<std::filesystem::path> resource_path(const std::filesystem::path& root, const std::string& name);

// Whether `path` is one of the two files a page may open: NOTICE.md or LICENSE in `root`.
bool openable_resource(const std::filesystem::path& root, const std::filesystem::path& path);

void register_resource_operations(fw::App& app);

}  // namespace tivok
