// Starts the real executable on a private desktop and talks to it over the interface transport;
// a second launch without a display hands its arguments to the first.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "startup/app_session.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using startup_test::eventually;
using startup_test::slurp;

TEST(AppStart, WithADisplayTheTransportAnswersAFirstCommand) {
  startup_test::Desktop desktop;
  ASSERT_TRUE(desktop.start()) << "Xvfb did not start";
  startup_test::TempDir root;
  startup_test::AppSession app{desktop, root.path};
  ASSERT_TRUE(app.launch(TIVOK_APP_EXE));
  // Parsing with exceptions off yields a discarded value for empty or half-written text, which is
  // not an object, so polling goes on until the whole file is there.
  ASSERT_TRUE(eventually([&] { return json::parse(slurp(app.ipc_file()), nullptr, false).is_object(); }))
      << "the application never wrote " << app.ipc_file();

  const json settings = app.invoke("get_app_settings");
  EXPECT_EQ(settings["status"], 200);
  EXPECT_TRUE(settings["body"].is_object()) << settings.dump();
  const json ipc = json::parse(slurp(app.ipc_file()));
  const std::string url = ipc["url"];
  httplib::Client c("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
  c.set_read_timeout(60, 0);
  // Asks for an uncompressed body, so the title can be searched for as plain text.
  auto page = c.Get("/", {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<title>Tivok Derizur</title>"), std::string::npos);
  // The same command that answered 200 through app.invoke, now sent without an Authorization
  // header, must be refused.
  auto anonymous = c.Post("/ipc/get_app_settings", "", "application/json");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 403);

  EXPECT_EQ(app.stop(), 0);
}

// Starts the executable without a display in `dir` (its home and runtime folder).
std::unique_ptr<tivok::test::Child> spawn_app(const fs::path& dir, const fs::path& info, std::vector<std::string> args) {
  tivok::test::ChildOptions options;
  options.streams = tivok::test::ChildOptions::Streams::inherit;
  // Without the XDG state and data variables, paths fall back to folders under HOME; the log path
  // in the hand-over test relies on this.
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_STATE_HOME", "XDG_DATA_HOME"};
  // Launches given the same `dir` share a runtime folder, through which the second can find the
  // first. `info` differs per launch, so its existence shows which of them opened a transport.
  options.set_env = {{"TIVOK_IPC_INFO", info.string()}, {"HOME", dir.string()}, {"XDG_RUNTIME_DIR", dir.string()}};
  return std::make_unique<tivok::test::Child>(TIVOK_APP_EXE, args, options);
}

TEST(AppStart, ASecondLaunchHandsItsArgumentsToTheFirstAndExitsZero) {
  startup_test::TempDir root;
  const fs::path dir = root.path;
  auto first = spawn_app(dir, dir / "first.json", {});
  // The first instance has to be listening before the second starts, or the second could find
  // nobody to hand its arguments to.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "first.json"); })) << "the first instance never listened";
  struct stat st {};
  ASSERT_EQ(stat((dir / "app.tivok.derizur").c_str(), &st), 0);
  // The mask drops the file-type bits from st_mode, leaving the permissions: 0700 is access for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the channel's folder is open to others";

  auto second = spawn_app(dir, dir / "second.json", {"--toggle-transcription"});
  EXPECT_EQ(second->wait(), 0) << "the second launch did not end with status 0";
  EXPECT_FALSE(fs::exists(dir / "second.json")) << "the second launch started its own transport";

  const fs::path log = dir / ".local/state/app.tivok.derizur/logs/tivok-derizur.log";
  // The count is 1 because only --toggle-transcription is counted, not the program name. The first
  // process writes this line on its own schedule, so it may appear after the second has exited.
  EXPECT_TRUE(eventually([&] { return slurp(log).find("Second launch with 1 arguments from") != std::string::npos; }))
      << "the first instance did not receive the hand-over";

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

}  // namespace
