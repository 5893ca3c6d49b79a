/*
 * Appends lines to a size-capped file shared by threads and processes. Each append takes the
 * object's mutex, then an exclusive flock on the file the path currently names, reads its real
 * size, starts a new file if needed, writes, and unlocks. The mutex is needed as well because
 * threads share one descriptor, and flock does not separate users of the same one.
 */
#include "base/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "base/private_dirs.h"

namespace fw::log {

Result<std::unique_ptr<CappedFile>> CappedFile::open(std::filesystem::path path, uint64_t max_bytes) {
  if (path.has_parent_path())
    if (auto r = create_private_dirs(path.parent_path()); !r) return err("cannot create the log folder: {}", r.error());
  std::unique_ptr<CappedFile> f(new CappedFile(std::move(path), max_bytes));
  std::lock_guard lock(f->mu_);
  FW_TRY(f->lock_current());
  struct stat st {};
  f->size_ = ::fstat(f->fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // The result is kept, not returned at once, so that the lock is released on failure too.
  Result<void> r = f->size_ >= f->max_ ? f->start_fresh() : Result<void>{};
  if (f->fd_ >= 0) ::flock(f->fd_, LOCK_UN);
  FW_TRY(std::move(r));
  return f;
}

CappedFile::~CappedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Closing the old descriptor also drops its lock. After a failure `fd_` is -1, and the next
// `lock_current` tries to open again.
Result<void> CappedFile::open_append() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) ::fchmod(fd_, 0600);
  if (fd_ < 0) return err("cannot open the log file {}: {}", path_.string(), std::strerror(errno));
  return {};
}

// A file is identified by device and inode together. If the path no longer exists, the open file
// counts as replaced.
bool CappedFile::replaced() const {
  struct stat ours {}, named {};
  if (::fstat(fd_, &ours) != 0 || ::stat(path_.c_str(), &named) != 0) return true;
  return ours.st_dev != named.st_dev || ours.st_ino != named.st_ino;
}

// Call with `mu_` held. A lock won on a deleted file protects nothing, so the check follows the
// lock and the loop repeats until both agree.
Result<void> CappedFile::lock_current() {
  if (fd_ < 0) FW_TRY(open_append());
  for (;;) {
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) return err("cannot lock the log file {}: {}", path_.string(), std::strerror(errno));
    // Another writer may have rotated the file while we waited for the lock.
    if (!replaced()) return {};
    FW_TRY(open_append());
  }
}

// Called with the file locked; leaves the new file locked.
Result<void> CappedFile::start_fresh() {
  // ENOENT is fine: the file is already gone.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return err("cannot delete the log file {}: {}", path_.string(), std::strerror(errno));
  FW_TRY(open_append());
  while (::flock(fd_, LOCK_EX) != 0)
    if (errno != EINTR) return err("cannot lock the log file {}: {}", path_.string(), std::strerror(errno));
  size_ = 0;
  return {};
}

Result<void> CappedFile::append(std::string_view line) {
  std::lock_guard lock(mu_);
  FW_TRY(lock_current());
  struct Unlock {
    // A reference, because `start_fresh` may change the descriptor or leave it at -1.
    int& fd;
    ~Unlock() {
      if (fd >= 0) ::flock(fd, LOCK_UN);
    }
  } unlock{fd_};
  // Other processes append too: the size is the file's, not what this writer wrote.
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : size_;
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';
  // The line feed counts: with a cap of 100 and 95 bytes in the file, a line of 4 fits exactly and
  // one of 5 starts a new file. An empty file takes a line of any length.
  if (size_ > 0 && size_ + text.size() > max_) FW_TRY(start_fresh());
  // One write: the line never interleaves with another writer's.
  size_t done = 0;
  // Goes on after a short write; the file lock is still held, so the rest follows directly.
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return err("cannot write the log file {}: {}", path_.string(), std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  size_ += text.size();
  return {};
}

// The size this writer last saw; later appends by other processes show up only after its next
// append.
uint64_t CappedFile::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

// `pass` must not be empty, as calling an empty std::function throws. The output shares ownership
// of the file, keeping it open at least until the output is removed.
int add_file_output(std::shared_ptr<CappedFile> file, std::function<bool(Level)> pass) {
  return add_output(
      [file = std::move(file), pass](const Record& rec, const std::string& line) {
        if (!pass(rec.level)) return;
        // Nowhere to report a failing log file; the next line tries again.
        (void)file->append(line);
      },
      [pass](Level level, std::string_view) { return pass(level); });
}

}  // namespace fw::log
