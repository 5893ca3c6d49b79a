#pragma once
// Opening and writing files by a folder and a last name: the name is never followed when it is a
// link, a FIFO or device is never opened for reading, and a write never touches an existing file
// until the new content is complete.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tivok::files {

// An open file descriptor, closed with the value.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// `name` in `folder` opened for reading, only when it is a regular file (a link there is refused
// with the system's "Too many levels of symbolic links", anything else with "not a regular file").
fw::Result<Fd> open_regular_file(const std::filesystem::path& folder, const std::string& name);

// The whole file, refused with "too-large" past `limit` bytes.
fw::Result<std::string> read_whole_fd(int fd, uintmax_t limit);

// Writes the bytes to a new file of a unique name beside `name` and renames it over `name`: a
// file there is replaced whole (keeping its permission bits), a link there is replaced by the
// file and never followed, a folder there is refused. The error is the system's text.
fw::Result<void> replace_file(const std::filesystem::path& folder, const std::string& name, std::string_view bytes);

// Creates `name` in `folder` and writes the bytes; anything already at the name (a file, a link,
// dangling or not) is refused with "File exists".
fw::Result<void> create_new_file(const std::filesystem::path& folder, const std::string& name, std::string_view bytes);

}  // namespace tivok::files
