#pragma once
// A headless sway (no outputs of the machine, no input devices) in a runtime folder of its own, so
// that its socket and every client's are the test's alone. Started by root, it runs as "nobody";
// root's clients reach its socket all the same.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tivok::test {

struct SwaySession {
  pid_t pid = -1;
  std::filesystem::path runtime_dir;  // XDG_RUNTIME_DIR of the session
  std::string display;                // the socket's name, WAYLAND_DISPLAY of the session
  std::string extra_config;           // lines added to the configuration, read at start

  // Starts sway; true once its socket is there (the bound only stops a broken run).
  bool start() {
    char tmpl[] = "/tmp/tivok-sway-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    runtime_dir = tmpl;
    chmod(tmpl, 0700);
    if (geteuid() == 0 && chown(tmpl, 65534, 65534) != 0) return false;
    const auto config = runtime_dir / "config";
    std::ofstream(config) << "xwayland disable\n"
                             "output HEADLESS-1 resolution 1024x768\n"
                             "default_border none\n"
                             "focus_on_window_activation focus\n"
                          << extra_config << "\n";
    const auto log = runtime_dir / "sway.log";
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the test process, however it ends
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
      setenv("WLR_BACKENDS", "headless", 1);
      setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
      setenv("WLR_RENDERER", "pixman", 1);
      setenv("HOME", runtime_dir.c_str(), 1);
      unsetenv("WAYLAND_DISPLAY");
      unsetenv("DISPLAY");
      unsetenv("SWAYSOCK");
      if (geteuid() == 0) {
        // sway refuses to run as root: the session belongs to the unprivileged user "nobody".
        // The parent-death signal is set anew after the change of user, which clears it.
        execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--pdeathsig", "TERM", "sway",
               "-c", config.c_str(), static_cast<char*>(nullptr));
      }
      execlp("sway", "sway", "-c", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) {
        pid = -1;
        return false;
      }
      display = socket_name();
      if (!display.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The environment prefix of a shell command that runs as a client of this session.
  std::string env() const {
    return "XDG_RUNTIME_DIR=" + runtime_dir.string() + " WAYLAND_DISPLAY=" + display + " ";
  }
  // Makes this process a client of the session (the factories read these variables).
  void enter() const {
    setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    setenv("WAYLAND_DISPLAY", display.c_str(), 1);
  }
  std::string log() const {
    std::ifstream in(runtime_dir / "sway.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
    if (!runtime_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(runtime_dir, ec);
    }
    runtime_dir.clear();
  }
  ~SwaySession() { stop(); }

 private:
  // "wayland-N" once the compositor listens (its ".lock" file comes first).
  std::string socket_name() const {
    for (const auto& e : std::filesystem::directory_iterator(runtime_dir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("wayland-", 0) == 0 && e.is_socket()) return name;
    }
    return {};
  }
};

}  // namespace tivok::test
