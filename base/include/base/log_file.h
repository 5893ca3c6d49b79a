#pragma once
// A log file with a size cap: one file only, started afresh when a line would take it past the cap.
// Several processes may share it: each line is one append under a file lock, and a writer whose
// file was deleted or replaced by another process reopens the file at the path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/log.h"
#include "base/result.h"

namespace fw::log {

class CappedFile {
 public:
  // Opens `path` for appending, creating its folder; a file already at or past the cap is replaced.
  static Result<std::unique_ptr<CappedFile>> open(std::filesystem::path path, uint64_t max_bytes);
  ~CappedFile();
  CappedFile(const CappedFile&) = delete;
  CappedFile& operator=(const CappedFile&) = delete;

  // Appends `line` and a line feed. A non-empty file that the line would take past the cap is
  // deleted first and the line starts the new one.
  Result<void> append(std::string_view line);
  uint64_t size() const;

 private:
  CappedFile(std::filesystem::path path, uint64_t max_bytes) : path_(std::move(path)), max_(max_bytes) {}
  Result<void> start_fresh();
  Result<void> open_append();
  // Opens the file at the path again until the locked file is the one the path names.
  Result<void> lock_current();
  bool replaced() const;

  mutable std::mutex mu_;
  std::filesystem::path path_;
  uint64_t max_;
  uint64_t size_ = 0;
  int fd_ = -1;
};

// Adds an output writing the lines that `pass` accepts to `file`.
int add_file_output(std::shared_ptr<CappedFile> file, std::function<bool(Level)> pass);

}  // namespace fw::log
