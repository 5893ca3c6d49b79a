#pragma once
// Unpacking a tar.gz archive beneath one folder, refusing entries that would land outside it.
#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace tivok {

struct UnpackLimits {
  uint64_t max_bytes = uint64_t{1} << 30;  // the file bytes unpacked, all entries together
  uint64_t max_entries = 10'000;
};

struct UnpackSummary {
  uint64_t files = 0;  // regular files unpacked
  uint64_t bytes = 0;
};

// The limits for a model's archive of `archive_bytes`.
UnpackLimits unpack_limits(uint64_t archive_bytes);

// Reads the open descriptor `fd` through a 32 KiB buffer. Absolute names, ".." parts, links that
// point outside `target`, device or pipe entries, and an archive past `limits` make the whole
// unpacking fail.
fw::Result<UnpackSummary> unpack_tar_gz(int fd, const std::filesystem::path& target, const UnpackLimits& limits = {});

}  // namespace tivok
