// The real executable's tray on a private desktop: the indicator and its menu on the session bus
// (StatusNotifierItem and dbusmenu, read and clicked with gdbus), the copy item filling the
// clipboard (xclip), links of a second launch and of xdg-open reaching the running instance, and
// quitting from the menu.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "startup/desktop_session.h"
#include "startup/temp_dir.h"
#include "startup/tray_bus.h"

namespace {

namespace fs = std::filesystem;
using startup_test::eventually;
using startup_test::sh;
using startup_test::slurp;

class TrayIndicator : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.start()) << "Xvfb did not start";
    data = root.path / "data" / "app.tivok.derizur";
    log_file = root.path / "state" / "app.tivok.derizur" / "logs" / "tivok-derizur.log";
    fs::create_directories(data);
    nlohmann::json s = {{"settings", {{"show_tray_icon", true}, {"onboarding_completed", true}}}};
    std::ofstream(data / "settings_store.json") << s.dump(2);
  }
  void TearDown() override { stop(); }

  // The environment of the private desktop, as a shell prefix.
  std::string env() const {
    return "DISPLAY=" + desktop.display + " HOME='" + root.path.string() + "' XDG_RUNTIME_DIR='" + root.path.string() +
           "' XDG_DATA_HOME='" + (root.path / "data").string() + "' XDG_STATE_HOME='" + (root.path / "state").string() +
           "' XDG_CONFIG_HOME='" + (root.path / "config").string() + "' WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 ";
  }
  void launch() {
    session = fork();
    if (session == 0) {
      std::string cmd = "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > '" + (root.path / "bus.tmp").string() + "'; mv '" +
                        (root.path / "bus.tmp").string() + "' '" + (root.path / "bus").string() + "'; echo $$ > '" +
                        (root.path / "app.pid").string() + "'; exec env " + env() + "'" TIVOK_APP_EXE "' --debug";
      execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(eventually([&] { return !slurp(root.path / "app.pid").empty() && fs::exists(root.path / "bus"); }));
    app = std::stoi(slurp(root.path / "app.pid"));
  }
  int stop() {
    if (session <= 0) return -1;
    if (app > 0) kill(app, SIGTERM);
    int status = 0;
    waitpid(session, &status, 0);
    session = app = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool logged(const std::string& text) { return slurp(log_file).find(text) != std::string::npos; }
  std::string bus() { return tray.bus(); }
  void click(const std::string& label) {
    auto r = tray.click(label);
    ASSERT_EQ(r.first, 0) << r.second;
  }

  startup_test::Desktop desktop;
  startup_test::TempDir root;
  fs::path data, log_file;
  pid_t session = -1, app = -1;
  startup_test::TrayBus tray{root.path / "bus"};
};

TEST_F(TrayIndicator, TheMenuOnTheBusCopiesTheLastTranscriptAndQuits) {
  launch();
  ASSERT_TRUE(eventually([&] { return !tray.find(app).empty() && tray.item_id("Copy Last Transcript") > 0; },
                         std::chrono::seconds(60)))
      << "name '" << tray.name << "' layout " << (tray.name.empty() ? "" : tray.layout()) << " pid " << app;
  const auto item = tray.introspect();
  EXPECT_NE(item.find("interface org.kde.StatusNotifierItem"), std::string::npos);
  EXPECT_NE(item.find("readonly s Title = 'Tivok Derizur v1.0.30';"), std::string::npos);
  EXPECT_NE(item.find("readonly s Status = 'Active';"), std::string::npos);
  const std::string menu = tray.layout();
  for (const char* label : {"Tivok Derizur v1.0.30", "Copy Last Transcript", "Record Voice Memo", "Model",
                            "Unload Model", "Settings...", "Check for Updates...", "Quit"})
    EXPECT_NE(menu.find("'label': <'" + std::string(label) + "'>"), std::string::npos) << label << " in " << menu;
  // The order of the idle menu.
  EXPECT_LT(menu.find("Copy Last Transcript"), menu.find("Record Voice Memo"));
  EXPECT_LT(menu.find("Unload Model"), menu.find("Settings..."));
  EXPECT_LT(menu.find("Check for Updates..."), menu.find("'Quit'"));

  // A finished dictation in the history, with an untrimmed text; the item copies it.
  ASSERT_EQ(sh("sqlite3 '" + (data / "history.db").string() +
               "' \"INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
               "post_processed_text, post_process_prompt, post_process_requested) VALUES ('kelvo-1.wav', 1, 0, "
               "'Recording', ' words from the tray ', NULL, NULL, 0);\"")
                .first,
            0);
  click("Copy Last Transcript");
  std::string copied;
  ASSERT_TRUE(eventually([&] {
    copied = sh("DISPLAY=" + desktop.display + " timeout 10 xclip -selection clipboard -o").second;
    return copied == " words from the tray ";
  })) << "clipboard: '" << copied << "'";
  EXPECT_TRUE(logged("Copied last transcript to clipboard via tray."));

  // A section link through the desktop's opener reaches the running instance; the handler entry
  // the application registered is a valid desktop entry. Section names keep their case.
  const fs::path entry = root.path / "data" / "applications" / "app.tivok.derizur.desktop";
  auto valid = sh("desktop-file-validate '" + entry.string() + "' 2>&1");
  EXPECT_EQ(valid.first, 0) << valid.second;
  auto opened = sh(bus() + env() + "xdg-open 'TIVOK://open/today' 2>&1");
  ASSERT_EQ(opened.first, 0) << opened.second;
  ASSERT_TRUE(eventually([&] { return logged("Opening the today section"); })) << slurp(log_file);
  ASSERT_EQ(sh(bus() + env() + "'" TIVOK_APP_EXE "' 'tivok://open/Today'").first, 0);
  ASSERT_TRUE(eventually([&] { return logged("Ignored an unknown tivok:// link."); })) << slurp(log_file);

  // Quit: the loop ends cleanly and the running marker is gone.
  ASSERT_TRUE(fs::exists(data / "running"));
  click("Quit");
  int status = 0;
  ASSERT_EQ(waitpid(session, &status, 0), session);
  session = app = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(data / "running"));
}

}  // namespace
