// The window permission table: grants by window, path and URL scopes, remote pages.
#include <gtest/gtest.h>

#include "gen/permissions.h"

namespace {

const ScopeFolders kFolders{"/opt/tivok/resources", "/home/u/.local/share/app.tivok.derizur"};

bool allowed(const PermissionTable& t, std::string_view op, std::string_view window,
             std::optional<std::string> path = {}, std::optional<std::string> url = {}, bool local = true) {
  return t.check({op, window, local, std::move(path), std::move(url)}, kFolders).ok();
}

TEST(Permissions, TheTableHoldsEveryGrantInKeyOrder) {
  PermissionTable t = build_permission_table();
#ifdef NDEBUG
  EXPECT_EQ(t.allowed.size(), 154u);  // no developer tools in release builds
#else
  EXPECT_EQ(t.allowed.size(), 155u);
#endif
  EXPECT_TRUE(t.denied.empty());
  size_t overlay = 0;
  for (const auto& [op, grants] : t.allowed) {
    ASSERT_FALSE(grants.empty()) << op;
    for (const auto& g : grants) {
      EXPECT_TRUE(g.local_origin);
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_EQ(g.scope.has_value(), op == "opener:open_path") << op;
    }
    if (allowed(t, op, "recording_overlay")) ++overlay;
    EXPECT_TRUE(allowed(t, op, "main")) << op;
  }
  EXPECT_EQ(overlay, 4u);
}

TEST(Permissions, GrantsByWindow) {
  PermissionTable t = build_permission_table();
  struct Case {
    const char* op;
    const char* window;
    bool ok;
  };
  const Case cases[] = {
      {"autostart:enable", "main", true},
      {"autostart:enable", "recording_overlay", false},
      {"autostart:is_enabled", "recording_overlay", false},
      {"window:start_dragging", "recording_overlay", true},
      {"window:outer_position", "recording_overlay", true},
      {"window:scale_factor", "recording_overlay", true},
      {"window:outer_size", "recording_overlay", true},
      {"window:is_focused", "main", true},
      // The overlay's page drags, places and sizes its window; nothing else is its own.
      {"os:locale", "main", true},
      {"os:locale", "recording_overlay", false},
      {"event:listen", "recording_overlay", false},
      {"fs:read_file", "recording_overlay", false},
      {"fs:exists", "recording_overlay", false},
      {"opener:open_url", "recording_overlay", false},
      {"updater:download_and_install", "recording_overlay", false},
      {"process:restart", "recording_overlay", false},
      {"window:is_focused", "recording_overlay", false},
      // Changing windows, writing files, the clipboard and notifications are not granted.
      {"window:show", "main", false},
      {"window:set_position", "recording_overlay", false},
      {"fs:write_text_file", "main", false},
      {"fs:remove", "main", false},
      {"clipboard-manager:write_text", "main", false},
      {"notification:notify", "main", false},
      {"os:hostname", "main", false},
      {"log:log", "main", false},
      {"autostart:enable", "settings", false},
      {"autostart:enable", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(t, c.op, c.window), c.ok) << c.op << " " << c.window;
}

TEST(Permissions, RemotePagesGetNothing) {
  PermissionTable t = build_permission_table();
  EXPECT_FALSE(allowed(t, "os:locale", "main", {}, {}, false));
  EXPECT_FALSE(allowed(t, "window:start_dragging", "recording_overlay", {}, {}, false));
}

TEST(Permissions, OpeningFilesStaysInsideTheResourceNotices) {
  PermissionTable t = build_permission_table();
  const std::string res = kFolders.resource, data = kFolders.app_data;
  EXPECT_TRUE(allowed(t, "opener:open_path", "main", res + "/NOTICE.md"));
  EXPECT_TRUE(allowed(t, "opener:open_path", "main", res + "/LICENSE"));
  EXPECT_FALSE(allowed(t, "opener:open_path", "main", data + "/recordings/a.wav"));
  EXPECT_FALSE(allowed(t, "opener:open_path", "main", res + "/sub/../../../etc/passwd"));
  EXPECT_FALSE(allowed(t, "opener:open_path", "main", res + "/notice.md"));
}

TEST(Permissions, OpeningUrlsByScheme) {
  PermissionTable t = build_permission_table();
  for (const char* url : {"https://example.org/a?b", "http://example.org", "mailto:me@example.org", "tel:+123"})
    EXPECT_TRUE(allowed(t, "opener:open_url", "main", {}, url)) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org", "smb://host/share", ""})
    EXPECT_FALSE(allowed(t, "opener:open_url", "main", {}, url)) << url;
}

TEST(Permissions, ReadingFilesInsideTheDataAndResourceFolders) {
  PermissionTable t = build_permission_table();
  const std::string res = kFolders.resource, data = kFolders.app_data;
  for (const std::string& p : {data + "/recordings/a.wav", data + "/logs/a/b.log", res, res + "/x/y.txt", data,
                               data + "/recordings/history.db", data + "/old-settings_store.json"})
    EXPECT_TRUE(allowed(t, "fs:read_text_file", "main", p)) << p;
  // The data folder's own stores, their journals and copies: never, whatever the window.
  for (const std::string& p : {data + "/settings_store.json", data + "/settings_store.json.tmp", data + "/history.db",
                               data + "/history.db-wal", data + "/history.db-shm", data + "/history.db-journal",
                               data + "/history.db.corrupt-1700000000", data + "/./history.db",
                               data + "/recordings/../history.db"})
    for (const char* window : {"main", "recording_overlay"}) {
      EXPECT_FALSE(allowed(t, "fs:read_file", window, p)) << p << " " << window;
      EXPECT_FALSE(allowed(t, "fs:read_text_file", window, p)) << p << " " << window;
    }
  for (const std::string& p : {std::string("/etc/passwd"), data + "/../other/secret", data + "-evil/file",
                               std::string("relative/path"), res + "/../../etc/shadow"})
    EXPECT_FALSE(allowed(t, "fs:read_text_file", "main", p)) << p;
}

TEST(Permissions, AnUnknownResourceFolderOpensNothing) {
  PermissionTable t = build_permission_table();
  const ScopeFolders none{"", kFolders.app_data};
  for (const char* p : {"/", "/home/u/.ssh/id_ed25519", "/NOTICE.md", "relative"}) {
    EXPECT_FALSE(t.check({"fs:read_file", "main", true, std::string(p), std::nullopt}, none).ok()) << p;
    EXPECT_FALSE(t.check({"opener:open_path", "main", true, std::string(p), std::nullopt}, none).ok()) << p;
  }
  EXPECT_TRUE(t.check({"fs:read_file", "main", true, kFolders.app_data + "/recordings/a.wav", std::nullopt}, none).ok());
}

TEST(Permissions, PathPatterns) {
  EXPECT_TRUE(path_pattern_matches("/a/**", "/a"));
  EXPECT_TRUE(path_pattern_matches("/a/**", "/a/b/c"));
  EXPECT_TRUE(path_pattern_matches("/a/**/*", "/a/b"));
  EXPECT_FALSE(path_pattern_matches("/a/**/*", "/a"));
  EXPECT_TRUE(path_pattern_matches("/a/*.wav", "/a/.hidden.wav"));
  EXPECT_FALSE(path_pattern_matches("/a/*", "/a/b/c"));
  EXPECT_FALSE(path_pattern_matches("/a/*", "/ab"));
}

}  // namespace
