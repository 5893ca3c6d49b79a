#pragma once
// A private X display (Xvfb) with the paste target window on it, for the X11 paste tests and the
// reliability benchmark; the target runs on a Wayland session just as well.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/xvfb.h"

namespace tivok::testing {

using Xvfb = tivok::test::XvfbServer;

// Runs a shell command line (the test's own fixed commands); its exit status and standard output.
inline std::pair<int, std::string> sh(const std::string& command) {
  auto r = tivok::test::run_command(command);
  return {r.exit_code, std::move(r.output)};
}

// The paste target: a child process whose lines are collected by a reader thread.
class PasteTarget {
 public:
  bool start(const std::string& exe, const std::string& display) {
    return start(exe, {{"DISPLAY", display}, {"GDK_BACKEND", "x11"}});
  }
  // Starts `exe` with these variables set (and, for a Wayland session, DISPLAY unset).
  bool start(const std::string& exe, const std::vector<std::pair<std::string, std::string>>& env) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      for (const auto& [name, value] : env) {
        if (name == "WAYLAND_DISPLAY") unsetenv("DISPLAY");
      }
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
    return true;
  }
  ~PasteTarget() {
    if (to_) {
      bool ended;
      {
        std::lock_guard lock(mu_);
        ended = ended_;
      }
      if (!ended) send("quit");  // a target that quit already reads no more
      fclose(to_);
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) close(from_);
  }

  void send(const std::string& line) {
    fprintf(to_, "%s\n", line.c_str());
    fflush(to_);
  }
  // The next line; nothing when the target ended (the bound only stops a broken run).
  std::optional<std::string> next_line(std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return std::nullopt;
    std::string l = std::move(lines_.front());
    lines_.pop_front();
    return l;
  }
  // Skips lines until one equals `line`.
  bool wait_line(const std::string& line) {
    while (auto l = next_line())
      if (*l == line) return true;
    return false;
  }
  // Skips lines until the entry's text is `text`; the "text" lines seen on the way are counted.
  bool wait_text(const std::string& text, int* changes = nullptr) {
    while (auto l = next_line()) {
      if (l->rfind("text ", 0) != 0) continue;
      if (changes) ++*changes;
      last_text = nlohmann::json::parse(l->substr(5)).get<std::string>();
      if (last_text == text) return true;
    }
    return false;
  }
  // Waits until the target's output ends (it quit).
  bool wait_closed() {
    while (next_line()) {
    }
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::string last_text;  // the target's text as last reported, for failure messages
  // Lines waiting now, without blocking.
  std::deque<std::string> pending() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

  pid_t pid() const { return pid_; }

 private:
  void read_lines() {
    std::string buf;
    char chunk[4096];
    ssize_t n;
    while ((n = read(from_, chunk, sizeof chunk)) > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos;
      while ((pos = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, pos));
        buf.erase(0, pos + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  int from_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

}  // namespace tivok::testing
