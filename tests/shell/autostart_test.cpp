// Autostart follows the setting through the login item's status; the legacy launch agent goes on
// every call; without the service the autostart plugin's entry is written or removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/log.h"
#include "fw/services.h"
#include "shell/autostart.h"
#include "shell/url_scheme.h"
#include "support/temp_dir.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;

class FakeLoginItem final : public LoginItemService {
 public:
  LoginItemStatus current = LoginItemStatus::NotRegistered;
  std::optional<std::string> fail;
  std::vector<std::string> calls;
  LoginItemStatus status() override {
    calls.push_back("status");
    return current;
  }
  fw::Result<void> register_item() override {
    calls.push_back("register");
    if (fail) return fw::err("{}", *fail);
    return {};
  }
  fw::Result<void> unregister_item() override {
    calls.push_back("unregister");
    if (fail) return fw::err("{}", *fail);
    return {};
  }
};

struct Logs {
  Logs() {
    id = fw::log::add_output([this](const fw::log::Record& r, const std::string&) {
      if (r.level <= fw::log::Level::Info) lines.push_back(std::string(fw::log::level_name(r.level)) + " " + std::string(r.message));
    });
  }
  ~Logs() { fw::log::remove_output(id); }
  int id;
  std::vector<std::string> lines;
};

TEST(Autostart, TheStatusTableDecidesWhatIsCalled) {
  using S = LoginItemStatus;
  struct Row {
    bool wanted;
    S status;
    std::optional<std::string> call;
    std::vector<std::string> logs;
  };
  const std::vector<Row> rows = {
      {true, S::Enabled, std::nullopt, {}},
      {true, S::NotRegistered, "register", {"INFO Registered login item via SMAppService"}},
      {true, S::RequiresApproval, "register", {"INFO Registered login item via SMAppService"}},
      {true, S::NotFound, "register", {"INFO Registered login item via SMAppService"}},
      {false, S::Enabled, "unregister", {"INFO Unregistered login item via SMAppService"}},
      {false, S::RequiresApproval, "unregister", {"INFO Unregistered login item via SMAppService"}},
      {false, S::NotRegistered, std::nullopt, {}},
      {false, S::NotFound, std::nullopt, {}},
  };
  test::TempDir home;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "wanted " << r.wanted << " status " << int(r.status));
    FakeLoginItem item;
    item.current = r.status;
    Logs logs;
    apply_autostart_with({&item, nullptr, home.path, "app.tivok.derizur"}, r.wanted);
    std::vector<std::string> expected = {"status"};
    if (r.call) expected.push_back(*r.call);
    EXPECT_EQ(item.calls, expected);
    EXPECT_EQ(logs.lines, r.logs);
  }
  FakeLoginItem refusing;
  refusing.fail = "denied";
  Logs logs;
  apply_autostart_with({&refusing, nullptr, home.path, "app.tivok.derizur"}, true);
  refusing.current = LoginItemStatus::Enabled;
  apply_autostart_with({&refusing, nullptr, home.path, "app.tivok.derizur"}, false);
  EXPECT_EQ(logs.lines, (std::vector<std::string>{"WARN Failed to register login item: denied",
                                                  "WARN Failed to unregister login item: denied"}));
}

TEST(Autostart, TheLegacyAgentIsRemovedOnEveryCallAndAnUndeletableOneWarns) {
  test::TempDir home;
  const fs::path agents = home.path / "Library" / "LaunchAgents";
  const fs::path agent = agents / "app.tivok.derizur.plist";
  fs::create_directories(agents);
  std::ofstream(agent) << "<plist/>";
  FakeLoginItem item;
  item.current = LoginItemStatus::Enabled;
  {
    Logs logs;
    apply_autostart_with({&item, nullptr, home.path, "app.tivok.derizur"}, true);
    EXPECT_EQ(logs.lines, std::vector<std::string>{"INFO Removed legacy autostart launch agent " + agent.string()});
    EXPECT_FALSE(fs::exists(agent));
  }
  {
    Logs logs;
    apply_autostart_with({&item, nullptr, home.path, "app.tivok.derizur"}, true);
    EXPECT_TRUE(logs.lines.empty()) << "no file: the clean-up is silent";
  }
  // One that cannot be deleted (a folder with content in its place): one warning per call, and
  // the service is still registered.
  fs::create_directories(agent / "content");
  item.current = LoginItemStatus::NotRegistered;
  for (int call = 0; call < 2; ++call) {
    item.calls.clear();
    Logs logs;
    apply_autostart_with({&item, nullptr, home.path, "app.tivok.derizur"}, true);
    ASSERT_EQ(logs.lines.size(), 2u);
    EXPECT_EQ(logs.lines[0].rfind("WARN Failed to remove legacy launch agent " + agent.string() + ": ", 0), 0u);
    EXPECT_EQ(item.calls, (std::vector<std::string>{"status", "register"}));
  }
}

TEST(Autostart, TheXdgEntryIsTheLoginItemAndValidates) {
  test::TempDir dir;
  const fs::path exe = dir.path / "bin" / "tivok derizur";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\n";
  auto entry = std::make_shared<fw::Autostart>(dir.path / "config", "app.tivok.derizur", "Tivok Derizur", exe);
  auto item = xdg_login_item(entry, exe);
  EXPECT_EQ(item->status(), LoginItemStatus::NotRegistered);
  apply_autostart_with({item.get(), nullptr, std::nullopt, "app.tivok.derizur"}, true);
  EXPECT_EQ(item->status(), LoginItemStatus::Enabled);
  auto valid = std::system(("desktop-file-validate '" + entry->entry_path().string() + "'").c_str());
  EXPECT_EQ(valid, 0);
  // Switched off in the session's own settings: waiting for the user, and removed when unwanted.
  std::ofstream(entry->entry_path(), std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(item->status(), LoginItemStatus::RequiresApproval);
  apply_autostart_with({item.get(), nullptr, std::nullopt, "app.tivok.derizur"}, false);
  EXPECT_FALSE(fs::exists(entry->entry_path()));
  fs::remove(exe);
  EXPECT_EQ(item->status(), LoginItemStatus::NotFound);

  // Without the service: the plugin's entry.
  apply_autostart_with({nullptr, entry.get(), std::nullopt, "app.tivok.derizur"}, true);
  EXPECT_TRUE(entry->is_enabled());
  apply_autostart_with({nullptr, entry.get(), std::nullopt, "app.tivok.derizur"}, false);
  EXPECT_FALSE(entry->is_enabled());
  Logs logs;
  apply_autostart_with({nullptr, nullptr, std::nullopt, "app.tivok.derizur"}, true);
  EXPECT_EQ(logs.lines, std::vector<std::string>{
                            "WARN Failed to apply autostart setting (enabled=true): the autostart service is not available"});
}

// One entry is the application menu's launcher, with the installed icon, and the link handler.
TEST(DesktopEntry, TheLauncherShowsInTheMenuAndHandlesLinks) {
  test::TempDir dir;
  const UrlSchemeFolders folders{dir.path / "data", dir.path / "config"};
  const fs::path exe = dir.path / "bin" / "tivok-derizur";
  fs::create_directories(folders.config_home);
  std::ofstream(folders.config_home / "mimeapps.list") << "[Default Applications]\ntext/html=firefox.desktop\n";
  ASSERT_TRUE(register_url_scheme(folders, exe).ok());

  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const fs::path entry = url_handler_entry(folders);
  const std::string text = read(entry);
  EXPECT_EQ(text.find("NoDisplay"), std::string::npos) << text;
  EXPECT_EQ(text.find("Hidden"), std::string::npos) << text;
  for (const char* line : {"\nExec=", "\nIcon=app.tivok.derizur\n", "\nCategories=", "\nMimeType=x-scheme-handler/tivok;\n",
                           "\nStartupWMClass=tivok-derizur\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_NE(text.find("Exec=" + exe.string() + " %u\n"), std::string::npos) << text;
  EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0);

  // The icon the entry names is where the icon theme looks for it, and is an image.
  const fs::path icon = application_icon_file(folders);
  EXPECT_EQ(icon, folders.data_home / "icons/hicolor/scalable/apps/app.tivok.derizur.svg");
  const std::string svg = read(icon);
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);

  const std::string mime = read(folders.config_home / "mimeapps.list");
  EXPECT_NE(mime.find("text/html=firefox.desktop\n"), std::string::npos) << mime;
  EXPECT_NE(mime.find("x-scheme-handler/tivok=app.tivok.derizur.desktop\n"), std::string::npos) << mime;

  // A second registration changes nothing.
  const auto written = fs::last_write_time(entry);
  ASSERT_TRUE(register_url_scheme(folders, exe).ok());
  EXPECT_EQ(fs::last_write_time(entry), written);
  EXPECT_EQ(read(entry), text);
}

// The files the desktop reads (the autostart entry runs code at the next login) are the user's
// to change alone, whatever the umask the application started with: files 0644, the folders it
// made 0700, a folder others could write to narrowed. Another user cannot add a line to any.
TEST(DesktopEntry, NobodyElseMayChangeTheDesktopFilesWhateverTheUmask) {
  const std::string as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
  const bool other_user = ::getuid() == 0 && std::system((as_nobody + "true").c_str()) == 0;
  for (const mode_t mask : {mode_t(000), mode_t(077)}) {
    SCOPED_TRACE(mask);
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);  // others may come this far
    const UrlSchemeFolders folders{dir.path / "data", dir.path / "config"};
    const fs::path exe = dir.path / "tivok-derizur";
    // A folder an earlier run left open to everyone.
    fs::create_directories(folders.data_home / "applications");
    ASSERT_EQ(::chmod((folders.data_home / "applications").c_str(), 0777), 0);
    const mode_t saved = ::umask(mask);
    auto registered = register_url_scheme(folders, exe);
    fw::Autostart autostart(folders.config_home, "app.tivok.derizur", "Tivok Derizur", exe);
    auto enabled = autostart.enable();
    ::umask(saved);
    ASSERT_TRUE(registered.ok()) << registered.error();
    ASSERT_TRUE(enabled.ok()) << enabled.error();
    const auto mode = [](const fs::path& p) {
      struct stat st {};
      return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    };
    const std::vector<fs::path> files{autostart.entry_path(), url_handler_entry(folders),
                                      folders.config_home / "mimeapps.list", application_icon_file(folders)};
    for (const auto& f : files) EXPECT_EQ(mode(f), 0644u) << f;
    for (const auto& d : {autostart.entry_path().parent_path(), folders.config_home, folders.data_home / "applications",
                          application_icon_file(folders).parent_path(), folders.data_home / "icons"})
      EXPECT_EQ(mode(d), 0700u) << d;
    if (!other_user) continue;
    for (const auto& f : files) {
      const std::string append = "sh -c 'echo Exec=/tmp/evil >> \"" + f.string() + "\"' 2>/dev/null";
      EXPECT_NE(std::system((as_nobody + append).c_str()), 0) << f;
      const std::string replace = "sh -c 'echo x > \"" + f.string() + ".new\" && mv \"" + f.string() + ".new\" \"" +
                                  f.string() + "\"' 2>/dev/null";
      EXPECT_NE(std::system((as_nobody + replace).c_str()), 0) << f;
    }
    std::ifstream in(autostart.entry_path());
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("/tmp/evil"), std::string::npos) << text.str();
  }
}

}  // namespace
}  // namespace tivok
