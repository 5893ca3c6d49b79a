// Which way shortcuts are heard, as the pages are told it: each session, back end and state of
// the key source, the group of the input devices, and the command lines to bind by hand.
#include "shortcut/reach.h"

#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fw/global_shortcut.h"
#include "shortcut/framework_shortcuts.h"
#include "shortcut/kelvo_keys.h"
#include "shortcut_fixture.h"

namespace tivok::test {
namespace {

struct Reach : ShortcutFixture {
  std::filesystem::path input = dir.path / "input";
  std::string wayland_before;
  void SetUp() override {
    ShortcutFixture::SetUp();
    std::filesystem::create_directories(input);
    if (const char* w = std::getenv("WAYLAND_DISPLAY")) wayland_before = w;
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    if (wayland_before.empty())
      unsetenv("WAYLAND_DISPLAY");
    else
      setenv("WAYLAND_DISPLAY", wayland_before.c_str(), 1);
    ShortcutFixture::TearDown();
  }
  ShortcutReach reach() { return shortcut_reach(app, "/opt/Tivok Derizur/tivok-derizur", input); }
};

TEST_F(Reach, TheKeyMonitorsWayOrNoneWithItsReason) {
  struct Case {
    bool wayland;
    bool source_opens;
    const char* way;
  };
  const Case cases[] = {
      {false, true, "x11"},
      {true, true, "x_windows"},  // no readable input device in the folder
      {false, false, "none"},
      {true, false, "none"},
  };
  for (const auto& c : cases) {
    if (c.wayland)
      setenv("WAYLAND_DISPLAY", "wayland-test", 1);
    else
      unsetenv("WAYLAND_DISPLAY");
    src->fail_open(c.source_opens ? "" : "cannot open the X display ''");
    app.unmanage<KelvoKeysState>();
    ASSERT_TRUE(init_kelvo_keys_shortcuts(app).ok());
    const ShortcutReach r = reach();
    EXPECT_EQ(r.way, c.way) << c.wayland << c.source_opens;
    EXPECT_EQ(r.backend, "kelvo_keys");
    EXPECT_EQ(r.session, c.wayland ? "wayland" : "x11");
    if (std::string(c.way) == "none")
      EXPECT_NE(r.detail.find("cannot open the X display"), std::string::npos) << r.detail;
    else
      EXPECT_EQ(r.detail, "");
  }
  app.unmanage<KelvoKeysState>();
  src->fail_open("");
}

TEST_F(Reach, TheFrameworkShortcutsListenOnceAChordIsArmed) {
  store([](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::Framework; });
  app.manage(std::make_shared<fw::GlobalShortcut>(app, src));
  EXPECT_EQ(reach().way, "none") << "nothing armed, no tap";
  ASSERT_TRUE(register_plugin_shortcut(app, {"transcribe", "transcribe", "", "ctrl+space", "ctrl+space"}).ok());
  EXPECT_EQ(reach().way, "x11");
  EXPECT_EQ(reach().backend, "framework");
  src->end_all();  // the session's connection is gone; its tap ends on its own thread
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (reach().way != "none" && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(reach().way, "none");
  app.unmanage<fw::GlobalShortcut>();
}

TEST_F(Reach, NamesTheDevicesGroupAndQuotesTheCommands) {
  const ShortcutReach r = reach();
  EXPECT_EQ(r.input_group, "input") << "no device node: the usual group";
  EXPECT_EQ(r.toggle_command, "'/opt/Tivok Derizur/tivok-derizur' --toggle-transcription");
  EXPECT_EQ(r.cancel_command, "'/opt/Tivok Derizur/tivok-derizur' --cancel");
  EXPECT_EQ(shell_word("/usr/bin/tivok-derizur"), "/usr/bin/tivok-derizur");
  EXPECT_EQ(shell_word("it's"), "'it'\\''s'");

  // A device node owned by another group names that group.
  const group* other = getgrnam("users");
  if (!other) other = getgrnam("nogroup");
  ASSERT_TRUE(other) << "no group to own the node";
  const auto node = input / "event3";
  std::ofstream(node) << "";
  ASSERT_EQ(chown(node.c_str(), static_cast<uid_t>(-1), other->gr_gid), 0);
  EXPECT_EQ(reach().input_group, other->gr_name);
  const nlohmann::json j = nlohmann::json::parse(reach().write_json());
  EXPECT_EQ(j["way"], reach().way);
  EXPECT_EQ(j["input_group"], other->gr_name);
  EXPECT_EQ(j["toggle_command"], r.toggle_command);
}

}  // namespace
}  // namespace tivok::test
