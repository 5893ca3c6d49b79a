#include "base/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace fw {

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path partial;
  for (const auto& part : dir.lexically_normal()) {
    partial /= part;
    if (part.empty() || part == partial.root_path()) continue;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return err("cannot create the folder {}: {} is not a folder", dir.string(), partial.string());
      continue;
    }
    if (errno != ENOENT) return err("cannot reach the folder {}: {}", partial.string(), std::strerror(errno));
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return err("cannot create the folder {}: {}", partial.string(), std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err("cannot reach the folder {}: {}", dir.string(), std::strerror(errno));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return err("cannot make the folder {} private: {}", dir.string(), std::strerror(errno));
  return {};
}

}  // namespace fw
