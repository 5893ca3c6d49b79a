/*
 * Creates folders and writes files with exact modes, reporting failures as error texts that name
 * the path. Folders are built one component at a time. A file is either opened in place, where it
 * is checked through its descriptor before its content or mode changes, or replaced whole by
 * writing a temporary file beside it and renaming that over the target.
 */
#include "base/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/file_kind.h"

namespace fw {
namespace {

// A write may take only part of the content, so what was written is cut from the front and the
// rest is tried again; an interrupted call is simply repeated.
Result<void> write_all(int fd, std::string_view content, const std::filesystem::path& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return err("cannot write {}: {}", path.string(), std::strerror(errno));
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> create_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::filesystem::path partial;
  for (const auto& part : dir.lexically_normal()) {
    partial /= part;
    // The root always exists, and a trailing slash yields an empty last part; neither needs
    // creating.
    if (part.empty() || part == partial.root_path()) continue;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return err("cannot create the folder {}: {} is not a folder", dir.string(), partial.string());
      continue;
    }
    if (errno != ENOENT) return err("cannot reach the folder {}: {}", partial.string(), std::strerror(errno));
    if (::mkdir(partial.c_str(), 0700) != 0) {
      // Another process made the folder between the stat and the mkdir; its mode is left to that
      // process.
      if (errno == EEXIST) continue;
      return err("cannot create the folder {}: {}", partial.string(), std::strerror(errno));
    }
    // Made with no access for others, then given its mode: the umask plays no part.
    if (::chmod(partial.c_str(), mode) != 0)
      return err("cannot set the mode of the folder {}: {}", partial.string(), std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err("cannot reach the folder {}: {}", dir.string(), std::strerror(errno));
  // Only write bits for group or others that `mode` lacks cause a change, and only on a folder we
  // own: 0775 with mode 0755 leaves 020, so it is narrowed.
  if ((st.st_mode & 022 & ~mode) != 0 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), mode) != 0)
    return err("cannot narrow the folder {}: {}", dir.string(), std::strerror(errno));
  return {};
}

// On success the caller owns the descriptor and must close it. O_NONBLOCK keeps the open from
// hanging on a pipe without a reader, and is cleared again once the file is known to be regular.
Result<int> open_for_write(const std::filesystem::path& path, bool append, mode_t mode) {
  // Without O_TRUNC: a file that turns out not to be ours is refused before anything changes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode & 0777);
  if (fd < 0) {
    if (errno == ELOOP) return err("cannot write {}: it is a link", path.string());
    return err("cannot write {}: {}", path.string(), std::strerror(errno));
  }
  // The reason arrives as finished text, so the close cannot change the errno it was made from.
  auto refuse = [&](std::string why) -> Result<int> {
    ::close(fd);
    return err("cannot write {}: {}", path.string(), why);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse(std::string("it is ") + file_kind(st.st_mode));
  if (st.st_uid != ::geteuid()) return refuse("it belongs to another user");
  // The umask may have cut the mode given to open, and an existing file keeps its old one; this
  // sets it exactly.
  if ((st.st_mode & 07777) != (mode & 07777) && ::fchmod(fd, mode & 07777) != 0) return refuse(std::strerror(errno));
  if (!append && ::ftruncate(fd, 0) != 0) return refuse(std::strerror(errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, (flags & ~O_NONBLOCK) | (append ? O_APPEND : 0)) != 0)
    return refuse(std::strerror(errno));
  return fd;
}

// Readers see either the old content or the new. The temporary file shares the target's folder
// because rename works only within one file system.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  std::string temp = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // a new file of mode 0600, never a link
  if (fd < 0) return err("cannot write {}: {}", path.string(), std::strerror(errno));
  auto fail = [&](Err e) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return e;
  };
  if (::fchmod(fd, mode & 07777) != 0) return fail(err("cannot write {}: {}", path.string(), std::strerror(errno)));
  if (auto r = write_all(fd, content, path); !r) return fail(std::move(r).take_error());
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail(err("cannot write {}: {}", path.string(), std::strerror(errno)));
  // The descriptor is gone after this call, so later failures cannot use `fail`, which would close
  // it twice.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return err("cannot write {}: {}", path.string(), std::strerror(errno));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int e = errno;
    ::unlink(temp.c_str());
    return err("cannot write {}: {}", path.string(), std::strerror(e));
  }
  return {};
}

}  // namespace fw
