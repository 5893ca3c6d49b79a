// What the real executable leaves on disk on a private desktop (Xvfb, openbox, a D-Bus session)
// when it starts under umask 000: the windows' tokens reach no file (no WebKit cache, history or
// cookie store holds them), WebKit keeps no disk cache, its data is the user's alone (folders
// 0700, files 0600), and nothing of the application's own folders is open to others.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app_session.h"

namespace {

namespace fs = std::filesystem;
using startup_test::eventually;
using startup_test::slurp;

TEST(WebData, TheTokensReachNoFileAndWebKitsDataIsPrivate) {
  startup_test::Desktop desktop;
  ASSERT_TRUE(desktop.start()) << "Xvfb did not start";
  startup_test::TempDir root;
  ASSERT_EQ(::chmod(root.path.c_str(), 0755), 0);  // others may enter the home folder
  startup_test::AppSession app(desktop, root.path);
  app.write_settings({{"onboarding_completed", true}, {"autostart_enabled", true}});
  const fs::path wrapper = root.path / "umask-000";
  std::ofstream(wrapper) << "#!/bin/sh\numask 000\nexec '" << TIVOK_APP_EXE << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  ASSERT_TRUE(app.launch(wrapper.string(), {"--debug"}));
  ASSERT_TRUE(app.shown()) << slurp(app.log_file());
  // The page stands, has talked to the backend, and the overlay's page has loaded as well.
  ASSERT_TRUE(eventually([&] { return app.logged("Window main listens for events"); })) << slurp(app.log_file());
  ASSERT_TRUE(eventually([&] { return app.logged("Command get_tivok_stats from main"); })) << slurp(app.log_file());
  ASSERT_TRUE(eventually([&] { return app.logged("page of window recording_overlay loaded"); })) << slurp(app.log_file());
  EXPECT_EQ(app.invoke("change_autostart_setting", {{"enabled", true}})["status"], 200);
  EXPECT_EQ(app.stop(), 0) << slurp(app.log_file());

  const fs::path data = app.data();
  EXPECT_TRUE(fs::is_directory(data / "webview")) << "the main window keeps its web data in the data folder";
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(root.path, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    const mode_t mode = st.st_mode & 07777;
    const bool ours = p.string().rfind(data.string(), 0) == 0 ||
                      p.string().rfind((root.path / "state" / "app.tivok.derizur").string(), 0) == 0 ||
                      p.string().rfind((root.path / "config").string(), 0) == 0 ||
                      p.string().rfind((root.path / "data" / "applications").string(), 0) == 0 ||
                      p.string().rfind((root.path / "data" / "icons").string(), 0) == 0;
    if (ours) EXPECT_EQ(mode & 022, 0u) << p << " is open to others: " << std::oct << mode;
    const bool web = p.string().rfind((data / "webview").string(), 0) == 0;
    if (web && S_ISDIR(st.st_mode)) EXPECT_EQ(mode, 0700u) << p;
    if (web && S_ISREG(st.st_mode)) EXPECT_EQ(mode, 0600u) << p;
    if (!S_ISREG(st.st_mode) || p == app.ipc_file() || p == wrapper) continue;
    // Nothing of the pages needs keeping: WebKit's disk cache holds no record (only its salt).
    if (p.string().find("/WebKitCache/") != std::string::npos && p.filename() != "salt")
      ADD_FAILURE() << p << " is a record of WebKit's disk cache";
    ++files;
    const std::string bytes = slurp(p);
    EXPECT_EQ(bytes.find("token="), std::string::npos) << p << " holds an address with a token";
    EXPECT_EQ(bytes.find("tivok_token"), std::string::npos) << p << " holds the token's cookie";
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
