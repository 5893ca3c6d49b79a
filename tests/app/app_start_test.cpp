// Starts the real executable on a private X display and talks to it over the interface transport.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using Xvfb = tivok::test::XvfbServer;

TEST(AppStart, WithADisplayTheTransportAnswersAFirstCommand) {
  Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb did not start";
  fs::path dir = fs::temp_directory_path() / ("tivok-app-start-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path info = dir / "ipc.json";

  tivok::test::ChildOptions options;
  options.streams = tivok::test::ChildOptions::Streams::inherit;
  options.set_env = {{"DISPLAY", x.display},
                     {"TIVOK_IPC_INFO", info.string()},
                     {"HOME", dir.string()},
                     {"XDG_RUNTIME_DIR", dir.string()},
                     {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"}};
  tivok::test::Child app(TIVOK_APP_EXE, {}, options);
  ASSERT_TRUE(app.started());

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

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
  fs::remove_all(dir);
}

// Starts the executable without a display in `dir` (its home and runtime folder).
std::unique_ptr<tivok::test::Child> spawn_app(const fs::path& dir, const fs::path& info, std::vector<std::string> args) {
  tivok::test::ChildOptions options;
  options.streams = tivok::test::ChildOptions::Streams::inherit;
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_STATE_HOME", "XDG_DATA_HOME"};
  options.set_env = {{"TIVOK_IPC_INFO", info.string()}, {"HOME", dir.string()}, {"XDG_RUNTIME_DIR", dir.string()}};
  return std::make_unique<tivok::test::Child>(TIVOK_APP_EXE, args, options);
}

TEST(AppStart, ASecondLaunchHandsItsArgumentsToTheFirstAndExitsZero) {
  fs::path dir = fs::temp_directory_path() / ("tivok-second-launch-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto first = spawn_app(dir, dir / "first.json", {});
  bool listening = false;
  for (int i = 0; i < 300 && !listening; ++i) {
    listening = fs::exists(dir / "first.json");
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(listening) << "the first instance never listened";
  struct stat st {};
  ASSERT_EQ(stat((dir / "app.tivok.derizur").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the channel's folder is open to others";

  auto second = spawn_app(dir, dir / "second.json", {"--toggle-transcription"});
  EXPECT_EQ(second->wait(), 0) << "the second launch did not end with status 0";
  EXPECT_FALSE(fs::exists(dir / "second.json")) << "the second launch started its own transport";

  fs::path log = dir / ".local/state/app.tivok.derizur/logs/tivok-derizur.log";
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    seen = text.find("Second launch with 1 arguments from") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen) << "the first instance did not receive the hand-over";

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
  fs::remove_all(dir);
}

}  // namespace
