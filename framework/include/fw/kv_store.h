#pragma once
// A JSON key-value store kept whole in memory behind a lock and written to its file about 100 ms
// after the last change (changes in between are gathered into one write), and on flush. Every write
// goes to a temporary file renamed over the old one, so a crash never leaves a truncated store.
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
  // object is kept beside it as "<name>.corrupt-<unix time>" and the store starts empty.
  static Result<std::shared_ptr<KvStore>> open(const std::filesystem::path& file);

  ~KvStore();
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  std::optional<json> get(const std::string& key) const;
  void set(const std::string& key, json value);
  // Writes a pending change now.
  Result<void> flush();
  // Flushes every open store (on exit).
  static void flush_all();

  const std::filesystem::path& path() const { return path_; }
  // Number of file writes and of changes so far.
  uint64_t write_count() const;
  uint64_t change_count() const;

 private:
  explicit KvStore(std::filesystem::path path, json doc);
  void writer_loop();

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  json doc_;
  bool dirty_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point last_change_{};
  uint64_t writes_ = 0;
  uint64_t changes_ = 0;
  std::mutex write_mu_;  // one file write at a time
  std::thread writer_;
};

}  // namespace fw
