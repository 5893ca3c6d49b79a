// Starts the real executable on a private X display and talks to it over the interface transport.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts Xvfb on a free display; the display number comes back through -displayfd.
struct Xvfb {
  pid_t pid = -1;
  std::string display;

  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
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
    return true;
  }
  ~Xvfb() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(AppStart, WithADisplayTheTransportAnswersAFirstCommand) {
  Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  fs::path dir = fs::temp_directory_path() / ("tivok-app-start-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path info = dir / "ipc.json";

  pid_t app = fork();
  if (app == 0) {
    setenv("DISPLAY", x.display.c_str(), 1);
    setenv("TIVOK_IPC_INFO", info.c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    execl(TIVOK_APP_EXE, TIVOK_APP_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(app, 0);

  json ipc;
  for (int i = 0; i < 300 && ipc.is_null(); ++i) {
    std::ifstream in(info);
    if (in) ipc = json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (ipc.is_discarded()) ipc = nullptr;
    if (ipc.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(ipc.is_null()) << "the application never wrote " << info;
  std::string url = ipc["url"], token = ipc["token"];
  int port = std::stoi(url.substr(url.rfind(':') + 1));

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);
  auto r = c.Post("/ipc/get_app_settings", {{"Authorization", "Bearer " + token}, {"X-Tivok-Window", "main"}}, "",
                  "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(json::parse(r->body).is_object()) << r->body;
  auto page = c.Get("/", {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<title>Tivok Derizur</title>"), std::string::npos);
  EXPECT_EQ(c.Post("/ipc/get_app_settings", "", "application/json")->status, 403);

  kill(app, SIGTERM);
  int status = 0;
  waitpid(app, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  fs::remove_all(dir);
}

}  // namespace
