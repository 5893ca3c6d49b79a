#pragma once
// Child processes for tests: a shell command line run to its end, and a started executable whose
// streams are read while it runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tivok::test {

struct CommandOutput {
  int exit_code = -1;  // -1 when it could not start or did not exit normally
  std::string output;  // standard output (append " 2>&1" to the command for standard error too)
};

inline CommandOutput run_command(const std::string& command) {
  CommandOutput r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  if (status != -1 && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

struct ChildOptions {
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::string> unset_env;
  enum class Streams { capture, inherit, discard };
  Streams streams = Streams::capture;  // capture: standard output and error into `out` and `err`
  std::filesystem::path stderr_file;   // when set, standard error goes to this file instead
};

// A started executable. The destructor kills (SIGKILL) and reaps a child still running.
class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args, const ChildOptions& options = {}) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    const bool capture = options.streams == ChildOptions::Streams::capture;
    if (capture && (::pipe(out) != 0 || ::pipe(err) != 0)) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (capture) {
        ::dup2(out[1], 1), ::dup2(err[1], 2);
        ::close(out[0]), ::close(err[0]), ::close(out[1]), ::close(err[1]);
      } else if (options.streams == ChildOptions::Streams::discard) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1), ::dup2(null, 2);
      }
      if (!options.stderr_file.empty()) {
        const int f = ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (f >= 0) ::dup2(f, 2);
      }
      for (const auto& name : options.unset_env) ::unsetenv(name.c_str());
      for (const auto& [name, value] : options.set_env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    if (capture) {
      ::close(out[1]), ::close(err[1]);
      fds_[0] = out[0], fds_[1] = err[0];
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_streams();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads both streams until `done(out, err)` holds (true), both streams end or `limit` passes.
  bool read_until(const std::function<bool(const std::string&, const std::string&)>& done,
                  std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(out, err)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return done(out, err);
    }
    return true;
  }
  // Reads both streams to their end.
  void read_all() {
    while (read_some(-1)) {
    }
  }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status once it ended (without waiting), or 128 + the signal that ended it.
  std::optional<int> exited() {
    if (pid_ <= 0) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    return reaped(status);
  }
  // Waits for the end: the exit status, or 128 + the signal that ended it.
  int wait() {
    if (pid_ <= 0) return status_.value_or(-1);
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    return reaped(status);
  }

  std::string out, err;

 private:
  // One poll of the open streams, up to `timeout_ms` (-1: no limit); false once both ended.
  bool read_some(int timeout_ms) {
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    const int n = ::poll(p, 2, timeout_ms);
    if (n < 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t got = ::read(fds_[i], buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(got));
      } else {
        ::close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return fds_[0] >= 0 || fds_[1] >= 0;
  }
  int reaped(int status) {
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
  }
  void close_streams() {
    for (int& fd : fds_)
      if (fd >= 0) ::close(fd), fd = -1;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  std::optional<int> status_;
};

}  // namespace tivok::test
