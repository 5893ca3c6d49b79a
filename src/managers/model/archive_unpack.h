#pragma once
// Unpacking a tar.gz archive beneath one folder, refusing entries that would land outside it.
#include <filesystem>

#include "base/result.h"

namespace tivok {

// Reads the open descriptor `fd` through a 32 KiB buffer. Absolute names, ".." parts, links that
// point outside `target` and device or pipe entries make the whole unpacking fail.
fw::Result<void> unpack_tar_gz(int fd, const std::filesystem::path& target);

}  // namespace tivok
