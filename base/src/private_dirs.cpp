#include "base/private_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/file_write.h"

namespace fw {

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (auto made = create_dirs(dir, 0700); !made) return made;
  if (dir.empty()) return {};
  // Private goes further than create_dirs' narrowing: others may not even read it.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err("cannot reach the folder {}: {}", dir.string(), std::strerror(errno));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return err("cannot make the folder {} private: {}", dir.string(), std::strerror(errno));
  return {};
}

}  // namespace fw
