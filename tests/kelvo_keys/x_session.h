#pragma once
// A private X server (Xvfb on a free display) for the test process: DISPLAY points at it while the
// session lives. Commands such as xdotool run to completion; a background client (xev) writes to
// a file that the test reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.h"

namespace kelvo::testing {

inline pid_t spawn(const std::vector<std::string>& argv, const std::string& out_file = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!out_file.empty()) {
      FILE* f = std::fopen(out_file.c_str(), "w");
      if (f) {
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Runs a command to its end; its exit status.
inline int run(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

struct XSession {
  tivok::test::XvfbServer xvfb;
  pid_t server = -1;
  std::string display;

  bool start() {
    if (!xvfb.start("1024x768x24")) return false;
    server = xvfb.pid;
    display = xvfb.display;
    setenv("DISPLAY", display.c_str(), 1);
    if (accepts_clients()) return true;
    unsetenv("DISPLAY");
    return false;
  }
  // The server has reported its number; wait until a client gets through as well.
  bool accepts_clients() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (run({"xdotool", "getmouselocation"}) == 0) return true;
      if (waitpid(server, nullptr, WNOHANG) == server) {
        server = xvfb.pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~XSession() { unsetenv("DISPLAY"); }
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until the file holds `needle` (a client's output arrives when the client writes it).
inline bool wait_for_text(const std::string& path, const std::string& needle,
                          std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (read_file(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace kelvo::testing
