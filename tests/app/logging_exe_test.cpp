// The real executable's logger: the console stream by run mode, the filter warning and the log file.
#include <gtest/gtest.h>
#include <signal.h>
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
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kWarning = "[kelvo_app_lib][WARN] Invalid TIVOK_LOG value 'x=loud'";

struct Streams {
  std::string out, err;
  bool saw_warning = false;
};

// Starts the executable without a display, reads both streams until the filter warning and `ready` show up (or
// a minute passes), then ends it with SIGTERM.
Streams start_and_stop(const fs::path& state, std::vector<std::string> args, const std::string& ready) {
  tivok::test::ChildOptions options;
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.set_env = {{"XDG_STATE_HOME", state.string()},
                     {"XDG_DATA_HOME", state.string()},
                     {"XDG_RUNTIME_DIR", state.string()},  // a single-instance channel of its own
                     {"TIVOK_LOG", "x=loud"}};
  tivok::test::Child child(TIVOK_APP_EXE, args, options);
  Streams r;
  r.saw_warning = child.read_until(
      [&](const std::string& out, const std::string& err) {
        const std::string both = out + err;
        return both.find(kWarning) != std::string::npos && both.find(ready) != std::string::npos;
      },
      std::chrono::minutes(1));
  child.signal(SIGTERM);
  child.wait();
  r.out = child.out;
  r.err = child.err;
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
  tivok::test::ChildOptions options;
  options.streams = tivok::test::ChildOptions::Streams::discard;
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.set_env = {{"HOME", dir.string()},
                     {"XDG_STATE_HOME", dir.string()},
                     {"XDG_DATA_HOME", dir.string()},
                     {"XDG_RUNTIME_DIR", dir.string()},
                     {"TIVOK_IPC_INFO", info.string()}};
  tivok::test::Child app(TIVOK_APP_EXE, {"--debug"}, options);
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
  const std::string tail = lines.size() > 6000 ? lines.substr(lines.size() - 6000) : lines;
  EXPECT_NE(lines.find(R"("event":"log://log")"), std::string::npos) << tail;
  EXPECT_NE(lines.find("[WARN] Refused POST /ipc/get_app_settings"), std::string::npos) << tail;
  ::close(refused);
  ::close(stream);
  app.signal(SIGTERM);
  app.wait();
  fs::remove_all(dir);
}

}  // namespace
