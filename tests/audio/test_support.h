/*
 * Gives the audio tests an empty scratch folder, the result of a shell command, and a searchable
 * copy of the log. Folder names carry the process id, so test programs running side by side stay
 * apart, while asking twice for one name in a process empties the folder. A LogCapture sees only
 * lines logged during its lifetime, so it must exist before the action under test.
 */
#pragma once
// Helpers shared by the audio tests: temporary folders, shell commands, log capture.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace tivok::testing {

inline std::filesystem::path temp_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("tivok-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs a shell command; returns its exit status and standard output.
inline std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  // A command ended by a signal has no exit status and gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    // The output captures `this`, so the destructor has to remove it. Recorder threads log too,
    // hence the lock.
    id_ = fw::log::add_output([this](const fw::log::Record&, const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { fw::log::remove_output(id_); }
  bool contains(const std::string& text) {
    std::lock_guard lock(mu_);
    for (auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  size_t count(const std::string& text) {
    std::lock_guard lock(mu_);
    size_t c = 0;
    for (auto& l : lines_)
      if (l.find(text) != std::string::npos) ++c;
    return c;
  }

 private:
  int id_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tivok::testing
