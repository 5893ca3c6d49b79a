/*
 * Hooks an output into the logger for the lifetime of an object and copies every record it is
 * handed into a list, which tests then search by level and substring. A mutex guards the list,
 * because records may arrive from other threads while a test is reading it.
 */
#pragma once
// The log lines written while it lives, with their levels and targets.
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace tivok::test {

class LogLines {
 public:
  struct Line {
    fw::log::Level level;
    std::string target;
    std::string message;
  };
  LogLines() {
    id_ = fw::log::add_output(
        [this](const fw::log::Record& r, const std::string&) {
          std::lock_guard lock(mu_);
          lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
        },
        [](fw::log::Level, std::string_view) { return true; });
  }
  ~LogLines() { fw::log::remove_output(id_); }
  // The registered callback holds `this`, and a copy would remove the same output a second time.
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<Line> at(fw::log::Level level) {
    std::lock_guard lock(mu_);
    std::vector<Line> out;
    for (const auto& l : lines_)
      if (l.level == level) out.push_back(l);
    return out;
  }
  bool has(fw::log::Level level, const std::string& text) {
    // `at` returns a copy made under the lock, so the search itself runs without holding it.
    for (const auto& l : at(level))
      if (l.message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  int id_ = 0;
  std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace tivok::test
