#pragma once
// Starts Xvfb on a display number of its own and proves that the display is this server's: its
// lock file names the server's pid. A number another server holds (a socket left by a killed one,
// or a server started at the same moment) is skipped, so no test talks to another test's display.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace tivok::test {

struct XvfbServer {
  pid_t pid = -1;
  std::string display;

  bool start(const char* screen = "1280x800x24") {
    static int next = 500 + static_cast<int>(getpid() % 4000);
    for (int attempt = 0; attempt < 30; ++attempt) {
      const int number = next++;
      if (launch(number, screen) && owns(number)) {
        display = ":" + std::to_string(number);
        return true;
      }
      stop();
    }
    return false;
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~XvfbServer() { stop(); }

 private:
  // Lock files are what keeps two servers off one number (-displayfd would skip them), so the
  // number is ours and the server is ready once its lock names it and its socket is there.
  bool launch(int number, const char* screen) {
    pid = fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      // No reset when the last client leaves: a test's windows come and go.
      const std::string name = ":" + std::to_string(number);
      execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) return false;
    for (int i = 0; i < 1500; ++i) {  // 30 s
      if (waitpid(pid, nullptr, WNOHANG) != 0) {
        pid = -1;
        return false;
      }
      if (owns(number) && accepts(number)) return true;
      ::usleep(20'000);
    }
    return false;
  }
  // The server listens on the local socket of its display.
  static bool accepts(int number) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%d", number);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }
  bool owns(int number) const {
    std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
    long holder = -1;
    return (lock >> holder) && holder == pid && waitpid(pid, nullptr, WNOHANG) == 0;
  }
};

}  // namespace tivok::test
