#include "base/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/private_dirs.h"

namespace fw::log {

Result<std::unique_ptr<CappedFile>> CappedFile::open(std::filesystem::path path, uint64_t max_bytes) {
  if (path.has_parent_path())
    if (auto r = create_private_dirs(path.parent_path()); !r) return err("cannot create the log folder: {}", r.error());
  std::unique_ptr<CappedFile> f(new CappedFile(std::move(path), max_bytes));
  FW_TRY(f->open_append());
  if (f->size_ >= f->max_) FW_TRY(f->start_fresh());
  return f;
}

CappedFile::~CappedFile() {
  if (file_) std::fclose(file_);
}

Result<void> CappedFile::open_append() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    file_ = ::fdopen(fd, "ab");
    if (!file_) ::close(fd);
  }
  if (!file_) return err("cannot open the log file {}: {}", path_.string(), std::strerror(errno));
  std::error_code ec;
  auto size = std::filesystem::file_size(path_, ec);
  size_ = ec ? 0 : size;
  return {};
}

Result<void> CappedFile::start_fresh() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  if (ec) return err("cannot delete the log file {}: {}", path_.string(), ec.message());
  return open_append();
}

Result<void> CappedFile::append(std::string_view line) {
  std::lock_guard lock(mu_);
  const uint64_t len = line.size() + 1;
  if (!file_ || (size_ > 0 && size_ + len > max_)) FW_TRY(start_fresh());
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fputc('\n', file_) == EOF ||
      std::fflush(file_) != 0)
    return err("cannot write the log file {}: {}", path_.string(), std::strerror(errno));
  size_ += len;
  return {};
}

uint64_t CappedFile::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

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
