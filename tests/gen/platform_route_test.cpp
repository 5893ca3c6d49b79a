// The pages' platform operations over the interface transport: each call is checked for its
// window against the permission table, refused with 403 without a grant, answered by its
// operation otherwise.
#include <gtest/gtest.h>
#include <httplib.h>

#include "fw/app.h"
#include "fw/ipc_server.h"
#include "gen/permissions.h"

fw::AssetTable test_web_assets();

namespace {

using nlohmann::json;

TEST(PlatformRoute, WindowOperationsGoThroughThePermissionTable) {
  fw::App app;
  const PermissionTable table = build_permission_table();
  app.platform_ops().set_check([&](std::string_view op, std::string_view window) {
    return table.check({op, window, true, std::nullopt, std::nullopt}, ScopeFolders{});
  });
  std::vector<std::string> ran;
  app.platform_ops().add("window:start_dragging", [&](fw::App&, const fw::Invocation& inv) -> fw::Result<json> {
    ran.push_back("start_dragging " + inv.window);
    return json(nullptr);
  });
  app.platform_ops().add("window:outer_position", [](fw::App&, const fw::Invocation&) -> fw::Result<json> {
    return json{{"x", 2000}, {"y", 1200}};
  });
  app.platform_ops().add("autostart:enable", [&](fw::App&, const fw::Invocation& inv) -> fw::Result<json> {
    ran.push_back("enable " + inv.window);
    return fw::err("cannot write the entry");
  });
  fw::IpcServer server{app, test_web_assets()};
  ASSERT_TRUE(server.start().ok());
  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(10, 0);
  auto post = [&](const std::string& name, const std::string& window) {
    httplib::Headers h{{"Authorization", "Bearer " + server.token()}};
    if (!window.empty()) h.emplace("X-Tivok-Window", window);
    auto r = c.Post("/ipc/" + name, h, "", "application/json");
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string("no answer")};
  };
  struct Case {
    const char* name;
    const char* window;
    int status;
    const char* body;  // null: not compared
  };
  const Case cases[] = {
      {"plugin:window|start_dragging", "recording_overlay", 200, "null"},
      {"plugin:window|start_dragging", "main", 200, "null"},
      {"plugin:window|outer_position", "recording_overlay", 200, R"({"x":2000,"y":1200})"},
      // No grant: refused before anything runs.
      {"plugin:window|start_dragging", "", 403, nullptr},
      {"plugin:window|start_dragging", "settings", 403, nullptr},
      {"plugin:window|set_position", "recording_overlay", 403, nullptr},
      {"plugin:autostart|enable", "recording_overlay", 403, nullptr},
      {"plugin:nothing", "main", 403, nullptr},
      // Granted, and the operation's own refusal answers 422.
      {"plugin:autostart|enable", "main", 422, R"({"error":"cannot write the entry"})"},
      // Granted, but not offered here.
      {"plugin:window|scale_factor", "main", 422, R"({"error":"window:scale_factor is not available here"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " from '" + k.window + "'");
    auto [status, body] = post(k.name, k.window);
    EXPECT_EQ(status, k.status) << body;
    if (k.body) EXPECT_EQ(body, k.body);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"start_dragging recording_overlay", "start_dragging main", "enable main"}));

  // Without a table nothing reaches the platform.
  app.platform_ops().set_check(nullptr);
  EXPECT_EQ(post("plugin:window|start_dragging", "main").first, 403);
  EXPECT_EQ(ran.size(), 3u);
}

}  // namespace
