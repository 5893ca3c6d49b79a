#pragma once
// Folders and files that hold one user's data: folders 0700, files 0600.
#include <filesystem>

#include "base/result.h"

namespace fw {

// Creates `dir` and its missing parents with mode 0700. An existing `dir` that others can reach is
// narrowed to 0700. Fails with a clear text when a component is not a folder, loops, or cannot be
// reached.
Result<void> create_private_dirs(const std::filesystem::path& dir);

}  // namespace fw
