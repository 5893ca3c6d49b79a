/*
 * Registers a log output on construction and removes it on destruction; a mutex guards the lines,
 * since logging and reading may happen on different threads.
 */
#pragma once
// Collects every log line written while it lives.
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace tivok::test {

class LogCapture {
 public:
  LogCapture() {
    id_ = fw::log::add_output([this](const fw::log::Record& r, const std::string&) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(r.message);
    }, [](fw::log::Level, std::string_view) { return true; });
  }
  ~LogCapture() { fw::log::remove_output(id_); }
  std::string all() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  int id_ = 0;
  // It also makes the class non-copyable, which matters because the callback holds `this`.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tivok::test
