#pragma once
// Shared by the fuzz targets of the model readers, which take a path: each input goes to a scratch
// file of this process, with the library's log silenced.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "vocrin.h"

namespace fuzz {

// "/tmp/<stem>_<pid><suffix>".
inline std::string scratch_path(const char* stem, const char* suffix) {
  return std::string("/tmp/") + stem + "_" + std::to_string(getpid()) + suffix;
}

// Writes `data` to `path` (the log is silenced on the first call); false when the file cannot be
// written.
inline bool write_model_input(const std::string& path, const uint8_t* data, size_t size) {
  static const bool quiet = (vocrin_log_set([](int32_t, const char*, void*) {}, nullptr), true);
  (void)quiet;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && written;
}

}  // namespace fuzz
