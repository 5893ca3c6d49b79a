// The real executable's logger: the console stream by run mode, the filter warning and the log file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "framework/raw_socket.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kWarning = "[kelvo_app_lib][WARN] Invalid TIVOK_LOG value 'x=loud'";

struct Streams {
  std::string out, err;
  bool saw_warning = false;
};

// Starts the executable without a display, reads both streams until the filter warning and `ready` show up (or
// 20 s pass), then ends it with SIGTERM.
Streams start_and_stop(const fs::path& state, std::vector<std::string> args, const std::string& ready) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1), dup2(err[1], 2);
    close(out[0]), close(err[0]), close(out[1]), close(err[1]);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    setenv("XDG_DATA_HOME", state.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", state.c_str(), 1);  // a single-instance channel of its own
    setenv("TIVOK_LOG", "x=loud", 1);
    std::vector<char*> argv{const_cast<char*>(TIVOK_APP_EXE)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(TIVOK_APP_EXE, argv.data());
    _exit(127);
  }
  close(out[1]), close(err[1]);
  Streams r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!r.saw_warning && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (poll(fds, 2, 200) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
    std::string both = r.out + r.err;
    r.saw_warning = both.find(kWarning) != std::string::npos && both.find(ready) != std::string::npos;
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(out[0]), close(err[0]);
  return r;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LoggingExecutable, ConsoleStreamFollowsTheRunMode) {
  fs::path state = fs::temp_directory_path() / ("tivok-logging-exe-" + std::to_string(getpid()));
  fs::remove_all(state);

  // Wait for the server too: it is stopped on SIGTERM, and only a listening one can stop.
  Streams interactive = start_and_stop(state, {}, "No display: serving");
  ASSERT_TRUE(interactive.saw_warning) << interactive.out << interactive.err;
  EXPECT_NE(interactive.out.find(kWarning), std::string::npos);
  EXPECT_EQ(interactive.err.find(kWarning), std::string::npos);
  EXPECT_NE(read_file(state / "app.tivok.derizur" / "logs" / "tivok-derizur.log").find(kWarning), std::string::npos);

  // The job ends the process itself after its listing; standard output holds the listing alone.
  Streams headless = start_and_stop(state, {"--list-devices"}, "vocrin compute devices:\n");
  ASSERT_TRUE(headless.saw_warning) << headless.out << headless.err;
  EXPECT_EQ(headless.out.rfind("vocrin compute devices:\n", 0), 0u) << headless.out;
  EXPECT_EQ(headless.out.find("[WARN]"), std::string::npos) << headless.out;
  EXPECT_NE(headless.err.find(kWarning), std::string::npos);
  fs::remove_all(state);
}

TEST(LoggingExecutable, WithDebugTheInterfaceReceivesLogLines) {
  fs::path dir = fs::temp_directory_path() / ("tivok-logging-debug-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path info = dir / "ipc.json";
  pid_t pid = fork();
  if (pid == 0) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_STATE_HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("TIVOK_IPC_INFO", info.c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1), dup2(null, 2);
    execl(TIVOK_APP_EXE, TIVOK_APP_EXE, "--debug", static_cast<char*>(nullptr));
    _exit(127);
  }
  nlohmann::json ipc;
  for (int i = 0; i < 600 && ipc.is_null(); ++i) {
    std::ifstream in(info);
    if (in) ipc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (ipc.is_discarded()) ipc = nullptr;
    if (ipc.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(ipc.is_null()) << "the application never listened";
  std::string url = ipc["url"], token = ipc["token"];
  int port = std::stoi(url.substr(url.rfind(':') + 1));

  int stream = connect_to(port);
  send_all(stream, "GET /ipc/events?window=main HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  ASSERT_NE(read_until(stream, ": connected").find(": connected"), std::string::npos);
  // A refused request logs a warning, which the interface output passes on.
  int refused = connect_to(port);
  send_all(refused, "POST /ipc/get_app_settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(read_until(refused, "\r\n\r\n").substr(0, 12), "HTTP/1.1 403");
  std::string lines = read_until(stream, "missing or invalid token");
  EXPECT_NE(lines.find(R"("event":"log://log")"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[WARN] Refused POST /ipc/get_app_settings"), std::string::npos) << lines;
  ::close(refused);
  ::close(stream);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
}

}  // namespace
