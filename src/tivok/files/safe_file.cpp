/*
 * Reads and writes files through a folder descriptor plus a bare name, so that the check, the open
 * and the rename act in the same folder even if its path is changed meanwhile. Reading takes two
 * steps: open_regular_file yields a checked descriptor and read_whole_fd drains it up to a limit.
 * Writing has two forms: replace_file fills a temporary neighbour and renames it into place, while
 * create_new_file insists that the name is unused. Failures carry the system's error text, apart
 * from the fixed texts for size and file type.
 */
#include "tivok/files/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace tivok::files {
namespace {

std::string sys_error(int e) { return std::strerror(e); }

fw::Result<Fd> open_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fw::err("{}", sys_error(errno));
  return Fd(fd);
}

fw::Result<void> write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from where it stopped; a call
  // interrupted by a signal is repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fw::err("{}", sys_error(errno));
    }
    done += static_cast<size_t>(n);
  }
  return fw::ok();
}

bool plain_name(const std::string& name) {
  // A slash would let the name leave the folder that the openat calls are anchored to.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

fw::Result<Fd> open_regular_file(const std::filesystem::path& folder, const std::string& name) {
  if (!plain_name(name)) return fw::err("{}", sys_error(EINVAL));
  FW_TRY_ASSIGN(Fd dir, open_folder(folder));
  // O_NONBLOCK: a FIFO opens at once (and is then refused) instead of waiting for a writer.
  Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fw::err("{}", sys_error(errno));
  struct stat st {};
  // Examines the descriptor already open, not the name, so what is checked is what will be read.
  if (::fstat(fd.get(), &st) != 0) return fw::err("{}", sys_error(errno));
  if (!S_ISREG(st.st_mode)) return fw::err("not a regular file");
  // The flag was needed just for the open; later reads should block normally.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

fw::Result<std::string> read_whole_fd(int fd, uintmax_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fw::err("{}", sys_error(errno));
  // An early refusal by the reported size, before memory is reserved for it.
  if (static_cast<uintmax_t>(st.st_size) > limit) return fw::err("too-large");
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fw::err("{}", sys_error(errno));
    }
    if (n == 0) return out;
    // Checked again while reading, because a file can grow after fstat or report a size smaller
    // than its content.
    if (out.size() + static_cast<size_t>(n) > limit) return fw::err("too-large");
    out.append(buf, static_cast<size_t>(n));
  }
}

fw::Result<void> replace_file(const std::filesystem::path& folder, const std::string& name, std::string_view bytes) {
  if (!plain_name(name)) return fw::err("{}", sys_error(EINVAL));
  FW_TRY_ASSIGN(Fd dir, open_folder(folder));
  struct stat old {};
  // Looks at the name itself without following a link, so a link to a folder is not taken for a
  // folder.
  const bool exists = ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISDIR(old.st_mode)) return fw::err("{}", sys_error(EISDIR));

  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string temp;
  Fd fd;
  // O_EXCL makes an occupied name fail with EEXIST, which is worth another random name; other
  // errors end the attempt at once.
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    temp = fmt::format(".tivok-{}-{}-{:016x}.tmp", ::getpid(), counter.fetch_add(1), random());
    fd = Fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0 && errno != EEXIST) return fw::err("{}", sys_error(errno));
  }
  if (fd.get() < 0) return fw::err("{}", sys_error(EEXIST));
  auto written = [&]() -> fw::Result<void> {
    FW_TRY(write_all(fd.get(), bytes));
    // The temporary file starts with the default mode, so the old file's permission bits are
    // copied before it takes the name.
    if (exists && S_ISREG(old.st_mode) && ::fchmod(fd.get(), old.st_mode & 0777) != 0)
      return fw::err("{}", sys_error(errno));
    // The content is flushed before the rename, so that a crash should not leave the name pointing
    // at unwritten data.
    if (::fsync(fd.get()) != 0) return fw::err("{}", sys_error(errno));
    // release comes first so that the destructor cannot close the same number again, even when
    // close reports an error.
    if (::close(fd.release()) != 0) return fw::err("{}", sys_error(errno));
    // rename replaces whatever is at the name, a link included, without following it.
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return fw::err("{}", sys_error(errno));
    return fw::ok();
  }();
  if (!written) ::unlinkat(dir.get(), temp.c_str(), 0);
  return written;
}

fw::Result<void> create_new_file(const std::filesystem::path& folder, const std::string& name, std::string_view bytes) {
  if (!plain_name(name)) return fw::err("{}", sys_error(EINVAL));
  FW_TRY_ASSIGN(Fd dir, open_folder(folder));
  Fd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fw::err("{}", sys_error(errno));
  auto written = write_all(fd.get(), bytes);
  if (written && ::close(fd.release()) != 0) written = fw::err("{}", sys_error(errno));
  // Reached only after O_EXCL created the name here, so a file that caused the refusal above is
  // not removed; a half-written new one is.
  if (!written) ::unlinkat(dir.get(), name.c_str(), 0);
  return written;
}

}  // namespace tivok::files
