#pragma once
// A JSON key-value store kept whole in memory behind a lock and written to its file by a background
// writer: at the latest about 100 ms after the first unwritten change (changes in between are
// gathered into one write), at once for a caller that waits for its change, and on flush. Every
// write goes to a temporary file (created exclusively, mode 0600) that is synced and renamed over
// the old one, so a crash never leaves a truncated store. A failed write is retried with a growing
// pause and logged once per run of failures.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"

namespace fw {

class KvStore {
 public:
  using json = nlohmann::json;

  // Opening the same path again yields the same store. A file that does not parse as a JSON
  // object, or nests deeper than the JSON depth bound, is kept beside it as
  // "<name>.corrupt-<unix time>" and the store starts empty. A path that is not a regular file
  // (a FIFO, a device, a folder) is refused without being opened for reading.
  static Result<std::shared_ptr<KvStore>> open(const std::filesystem::path& file);

  ~KvStore();
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  std::optional<json> get(const std::string& key) const;
  // Replaces the value; returns the number of this change (for wait_written).
  uint64_t set(const std::string& key, json value);
  // Waits until change `change` is on disk, or fails with the error of the write that should have
  // carried it (the store keeps the change and retries).
  Result<void> wait_written(uint64_t change);
  // set, then wait_written.
  Result<void> set_durable(const std::string& key, json value);
  // Writes a pending change now.
  Result<void> flush();
  // Flushes every open store (on exit).
  static void flush_all();
  // Copies the file as it is on disk to "<name>.corrupt-<unix time>" beside it (mode 0600).
  Result<std::filesystem::path> keep_damaged_copy();

  const std::filesystem::path& path() const { return path_; }
  // Number of successful file writes, of failed ones, and of changes so far.
  uint64_t write_count() const;
  uint64_t failed_write_count() const;
  uint64_t change_count() const;

 private:
  explicit KvStore(std::filesystem::path path, json doc);
  void writer_loop();
  Result<void> write_pending();

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  json doc_;
  bool stopping_ = false;
  uint64_t changes_ = 0;          // number of the latest change
  uint64_t written_through_ = 0;  // every change up to this one is on disk
  uint64_t attempted_through_ = 0;
  uint64_t failed_through_ = 0;   // the last failed write carried the changes up to this one
  uint64_t wanted_through_ = 0;   // a caller waits for the changes up to this one
  std::string last_error_;
  std::optional<std::chrono::steady_clock::time_point> pending_since_;
  unsigned failures_in_a_row_ = 0;
  std::chrono::steady_clock::time_point retry_at_{};
  uint64_t writes_ = 0;
  uint64_t failed_writes_ = 0;
  std::mutex write_mu_;  // one file write at a time
  std::thread writer_;
};

}  // namespace fw
