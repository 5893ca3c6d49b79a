#pragma once
// A private desktop for the real executable: Xvfb on a free display with openbox as its window
// manager; the application runs inside its own D-Bus session.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace startup_test {

struct Desktop {
  pid_t xvfb = -1, wm = -1;
  std::string display;

  // Xvfb picks a free display itself; when two start at once one of them can lose the race and
  // end, so a desktop that does not answer is started again.
  bool start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (start_once() && answers()) return true;
      stop();
    }
    return false;
  }
  bool answers() {
    const std::string probe = "DISPLAY=" + display + " xdotool getdisplaygeometry >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0 && waitpid(xvfb, nullptr, WNOHANG) == 0;
  }
  void stop() {
    for (pid_t* p : {&wm, &xvfb})
      if (*p > 0) {
        kill(*p, SIGTERM);
        waitpid(*p, nullptr, 0);
        *p = -1;
      }
  }
  bool start_once() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    xvfb = fork();
    if (xvfb == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0) return false;
    display = ":" + std::string(buf, strcspn(buf, "\n"));
    wm = fork();
    if (wm == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    return true;
  }
  ~Desktop() { stop(); }
};

// Polls `ready` until it holds or `limit` passes; the limit is generous, the poll cheap.
inline bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready();
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace startup_test
