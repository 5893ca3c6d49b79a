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

#include "support/xvfb.h"

namespace startup_test {

struct Desktop {
  tivok::test::XvfbServer server;
  pid_t wm = -1;
  std::string display;

  // A desktop whose display or window manager does not answer is started again.
  bool start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (start_once() && answers()) return true;
      stop();
    }
    return false;
  }
  bool answers() {
    const std::string probe = "DISPLAY=" + display + " xdotool getdisplaygeometry >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0 && waitpid(server.pid, nullptr, WNOHANG) == 0;
  }
  void stop() {
    if (wm > 0) {
      kill(wm, SIGTERM);
      waitpid(wm, nullptr, 0);
      wm = -1;
    }
    server.stop();
  }
  bool start_once() {
    if (!server.start()) return false;
    display = server.display;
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
