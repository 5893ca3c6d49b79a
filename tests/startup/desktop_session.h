#pragma once
// A private desktop for the real executable: Xvfb on a free display with openbox as its window
// manager (see app_session.h for the executable on it).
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
#include <utility>
#include <vector>

#include "support/xvfb.h"
#include "temp_dir.h"

namespace startup_test {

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

class Desktop {
 public:
  tivok::test::XvfbServer server;
  pid_t wm = -1;
  std::string display;

  ~Desktop() { stop(); }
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
  // Runs the window manager again, reading its configuration below `config_home` when given
  // (openbox/rc.xml there); true once it has started.
  bool restart_wm(const std::filesystem::path& config_home = {}) {
    if (wm > 0) {
      kill(wm, SIGTERM);
      waitpid(wm, nullptr, 0);
    }
    return start_wm(config_home);
  }
  // True once openbox manages a window: it has then finished its start, key grabs included.
  bool wm_manages_a_window() const { return sh("xprop -root _NET_CLIENT_LIST").second.find("0x") != std::string::npos; }
  // A shell command with this desktop's display: its status and trimmed standard output.
  std::pair<int, std::string> sh(const std::string& command) const {
    return startup_test::sh("DISPLAY=" + display + " " + command);
  }

 private:
  bool start_once() {
    if (!server.start()) return false;
    display = server.display;
    return start_wm({});
  }
  // True once openbox has started: it runs its startup command then. A window mapped while it
  // starts may be left unmapped and unmanaged, so no client of the tests comes before.
  bool start_wm(const std::filesystem::path& config_home) {
    const std::filesystem::path ready = folder_.path / ("wm-started-" + std::to_string(++wm_starts_));
    const std::string startup = "touch " + ready.string();
    wm = fork();
    if (wm == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      if (!config_home.empty()) setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
      execlp("openbox", "openbox", "--sm-disable", "--startup", startup.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (wm < 0) return false;
    eventually([&] { return std::filesystem::exists(ready) || waitpid(wm, nullptr, WNOHANG) != 0; });
    if (std::filesystem::exists(ready) && waitpid(wm, nullptr, WNOHANG) == 0) return true;
    wm = -1;
    return false;
  }
  TempDir folder_;
  int wm_starts_ = 0;
};

}  // namespace startup_test
