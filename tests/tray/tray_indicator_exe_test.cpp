// The real executable's tray on a private desktop: the indicator and its menu on the session bus
// (StatusNotifierItem and dbusmenu, read and clicked with gdbus), the copy item filling the
// clipboard (xclip), links of a second launch and of xdg-open reaching the running instance, and
// quitting from the menu.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "startup/desktop_session.h"
#include "startup/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using startup_test::eventually;
using startup_test::sh;
using startup_test::slurp;

constexpr const char* kItem = "/org/ayatana/NotificationItem/tivok_derizur";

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
  std::string bus() { return "DBUS_SESSION_BUS_ADDRESS='" + slurp(root.path / "bus") + "' "; }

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
  std::pair<int, std::string> gdbus(const std::string& args) { return sh(bus() + "gdbus " + args + " 2>&1"); }

  // The application's name on the bus that serves the tray item (it has more than one connection).
  std::string app_bus_name() {
    auto names = gdbus("call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
                       "org.freedesktop.DBus.ListNames").second;
    std::regex unique("':[0-9]+\\.[0-9]+'");
    for (auto it = std::sregex_iterator(names.begin(), names.end(), unique); it != std::sregex_iterator(); ++it) {
      std::string name = it->str().substr(1, it->str().size() - 2);
      auto pid = gdbus("call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
                       "org.freedesktop.DBus.GetConnectionUnixProcessID " + name).second;
      if (pid != "(uint32 " + std::to_string(app) + ",)") continue;
      auto item = sh(bus() + "timeout 10 gdbus introspect --session --dest " + name + " --object-path " + kItem + " 2>&1");
      if (item.first == 0 && item.second.find("org.kde.StatusNotifierItem") != std::string::npos) return name;
    }
    return {};
  }
  std::string layout() {
    return gdbus("call --session --dest " + name + " --object-path " + kItem +
                 "/Menu --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []'").second;
  }
  // The dbusmenu id of the item with this label.
  int item_id(const std::string& label) {
    std::smatch m;
    const std::string l = layout();
    std::regex re("\\((\\d+), \\{[^}]*'label': <'" + std::regex_replace(label, std::regex("[.]"), "\\.") + "'>");
    return std::regex_search(l, m, re) ? std::stoi(m[1]) : -1;
  }
  void click(const std::string& label) {
    const int id = item_id(label);
    ASSERT_GT(id, 0) << label << " not in " << layout();
    auto r = gdbus("call --session --dest " + name + " --object-path " + std::string(kItem) +
                   "/Menu --method com.canonical.dbusmenu.Event " + std::to_string(id) + " clicked '<0>' 0");
    ASSERT_EQ(r.first, 0) << r.second;
  }

  startup_test::Desktop desktop;
  startup_test::TempDir root;
  fs::path data, log_file;
  pid_t session = -1, app = -1;
  std::string name;
};

TEST_F(TrayIndicator, TheMenuOnTheBusCopiesTheLastTranscriptAndQuits) {
  launch();
  ASSERT_TRUE(eventually([&] {
    name = app_bus_name();
    return !name.empty() && gdbus("introspect --session --dest " + name + " --object-path " + kItem).first == 0 &&
           item_id("Copy Last Transcript") > 0;
  }, std::chrono::seconds(60))) << "name '" << name << "' layout " << (name.empty() ? "" : layout()) << " pid " << app;
  const auto item = gdbus("introspect --session --dest " + name + " --object-path " + kItem).second;
  EXPECT_NE(item.find("interface org.kde.StatusNotifierItem"), std::string::npos);
  EXPECT_NE(item.find("readonly s Title = 'Tivok Derizur v1.0.30';"), std::string::npos);
  EXPECT_NE(item.find("readonly s Status = 'Active';"), std::string::npos);
  const std::string menu = layout();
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
