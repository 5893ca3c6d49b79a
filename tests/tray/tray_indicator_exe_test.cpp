// The real executable's tray on a private desktop: the indicator and its menu on the session bus
// (StatusNotifierItem and dbusmenu, read and clicked with gdbus), the copy item filling the
// clipboard (xclip), links of a second launch and of xdg-open reaching the running instance, and
// quitting from the menu.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "startup/app_session.h"

namespace {

namespace fs = std::filesystem;
using startup_test::eventually;
using startup_test::sh;
using startup_test::slurp;

class TrayIndicator : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.start()) << "Xvfb did not start";
    data = app.data();
    log_file = app.log_file();
    app.write_settings({{"show_tray_icon", true}, {"onboarding_completed", true}});
  }

  std::string env() const { return app.env(); }
  void launch() { ASSERT_TRUE(app.launch(TIVOK_APP_EXE, {"--debug"})); }
  bool logged(const std::string& text) { return app.logged(text); }
  std::string bus() { return tray().bus(); }
  startup_test::TrayBus& tray() { return app.tray; }
  void click(const std::string& label) {
    auto r = tray().click(label);
    ASSERT_EQ(r.first, 0) << r.second;
  }

  startup_test::Desktop desktop;
  startup_test::TempDir root;
  startup_test::AppSession app{desktop, root.path};
  fs::path data, log_file;
};

TEST_F(TrayIndicator, TheMenuOnTheBusCopiesTheLastTranscriptAndQuits) {
  launch();
  ASSERT_TRUE(eventually([&] { return !tray().find(app.app).empty() && tray().item_id("Copy Last Transcript") > 0; },
                         std::chrono::seconds(60)))
      << "name '" << tray().name << "' layout " << (tray().name.empty() ? "" : tray().layout()) << " pid " << app.app;
  const auto item = tray().introspect();
  EXPECT_NE(item.find("interface org.kde.StatusNotifierItem"), std::string::npos);
  EXPECT_NE(item.find("readonly s Title = 'Tivok Derizur v1.0.30';"), std::string::npos);
  EXPECT_NE(item.find("readonly s Status = 'Active';"), std::string::npos);
  const std::string menu = tray().layout();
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
    copied = desktop.sh("timeout 10 xclip -selection clipboard -o").second;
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
  EXPECT_EQ(app.wait(), 0);
  EXPECT_FALSE(fs::exists(data / "running"));
}

}  // namespace
