#pragma once
// Processes that each keep one CPU busy while the object lives: the "busy machine" of the
// benchmarks that compare a run beside them with the same run alone.
//
// The neighbours are separate programs (a shell loop started with posix_spawn), as real neighbours
// are: a forked copy of the benchmark would share its memory copy-on-write, and the benchmark's next
// run would pay for copying every page it writes (half a second for the encoder) instead of
// measuring the busy CPUs.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

class BusyNeighbours {
 public:
  explicit BusyNeighbours(int n) {
    // The loop ends by itself once the benchmark is gone.
    char sh[] = "/bin/sh", c[] = "-c", loop[] = "while kill -0 $PPID 2>/dev/null; do :; done";
    char* argv[] = {sh, c, loop, nullptr};
    for (int i = 0; i < n; ++i) {
      pid_t pid = 0;
      if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
    // Measure beside neighbours that already run, not beside programs still starting.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (pid_t pid : pids_)
      while (!running_shell(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BusyNeighbours() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyNeighbours(const BusyNeighbours&) = delete;
  BusyNeighbours& operator=(const BusyNeighbours&) = delete;
  int count() const { return int(pids_.size()); }

 private:
  // The shell has replaced the spawned copy and is on a CPU ("pid (sh) R ...").
  static bool running_shell(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return false;
    char line[256] = {};
    const size_t got = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    return std::string(line, got).find("(sh) R") != std::string::npos;
  }
  std::vector<pid_t> pids_;
};

// The system's one-minute load average (-1 when unknown): how busy the machine already was.
inline double load_average() {
  double l[1];
  return getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

}  // namespace bench
