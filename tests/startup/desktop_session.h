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
#include <utility>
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

// The executable on `display` inside its own D-Bus session, with home, runtime, data, state and
// configuration folders below `root` and its IPC details in "ipc.json" there; its own pid comes
// back through "app.pid". `env` adds variables (an empty value removes one).
struct AppSession {
  pid_t session = -1, app = -1;

  bool launch(const std::filesystem::path& root, const std::string& display, const std::string& exe,
              const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::filesystem::remove(root / "ipc.json");
    std::filesystem::remove(root / "app.pid");
    session = fork();
    if (session == 0) {
      setenv("DISPLAY", display.c_str(), 1);
      setenv("HOME", root.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
      setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
      setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
      setenv("TIVOK_IPC_INFO", (root / "ipc.json").c_str(), 1);
      setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
      for (const auto& [name, value] : env) value.empty() ? unsetenv(name.c_str()) : setenv(name.c_str(), value.c_str(), 1);
      std::string cmd = "echo $$ > '" + (root / "app.pid").string() + "'; exec '" + exe + "'";
      for (const auto& a : args) cmd += " " + a;
      execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!eventually([&] { return !slurp(root / "app.pid").empty(); })) return false;
    app = std::stoi(slurp(root / "app.pid"));
    return true;
  }
  // Signals the executable and waits for its session: the exit status, or 128 + the signal.
  int stop(int sig = SIGTERM) {
    if (session <= 0) return -1;
    if (app > 0) kill(app, sig);
    int status = 0;
    waitpid(session, &status, 0);
    session = app = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool alive() const { return app > 0 && kill(app, 0) == 0; }
};

}  // namespace startup_test
