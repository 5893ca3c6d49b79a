// The platform services the pages call by name: the yes/no question without a display, the
// version, the restart, the opener and the window state of a page without a window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fw/app.h"
#include "fw/dialog.h"
#include "fw/services.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// An application whose permission check grants every operation to `main` only.
struct PageApp {
  fw::App app;
  PageApp() {
    app.platform_ops().set_check([](std::string_view, std::string_view window) -> fw::Result<void> {
      if (window == "main") return {};
      return fw::err("no grant");
    });
  }
  fw::Answer call(const std::string& name, json args = json::object(), const std::string& window = "main") {
    fw::Invocation inv;
    inv.name = name;
    inv.window = window;
    inv.args = std::move(args);
    return app.invoke_and_wait(std::move(inv));
  }
};

TEST(PageDialogs, ScriptedAnswersInOrderThenNo) {
  PageApp p;
  auto script = std::make_shared<fw::ScriptedDialogs>("yes,no,,ok,bogus");
  std::vector<fw::DialogRequest> asked;
  fw::register_dialog_operations(p.app, [&](const fw::DialogRequest& r) -> fw::Result<bool> {
    asked.push_back(r);
    return script->answer(r);
  });
  struct Case {
    const char* op;
    json args;
    const char* answer;  // the JSON text
  };
  const json ask = {{"message", "Delete Parakeet?"}, {"title", "Delete Model"}, {"kind", "warning"}};
  const Case cases[] = {
      {"plugin:dialog|ask", ask, "true"},
      {"plugin:dialog|confirm", {{"message", "Sure?"}}, "false"},
      // A message has only ok: it takes no answer from the script.
      {"plugin:dialog|message", {{"message", "Done."}}, "true"},
      {"plugin:dialog|ask", ask, "true"},
      {"plugin:dialog|ask", ask, "false"},  // "bogus" reads as no
      {"plugin:dialog|ask", ask, "false"},  // the script is used up
  };
  for (const Case& c : cases) {
    const fw::Answer a = p.call(c.op, c.args);
    ASSERT_TRUE(a.ok) << c.op << " " << a.text;
    EXPECT_EQ(a.text, c.answer) << c.op << " " << c.args.dump();
  }
  ASSERT_EQ(asked.size(), 6u);
  EXPECT_EQ(asked[0].title, "Delete Model");
  EXPECT_EQ(asked[0].message, "Delete Parakeet?");
  EXPECT_EQ(asked[0].kind, "warning");
  EXPECT_EQ(asked[0].window, "main");
  EXPECT_EQ(asked[0].buttons, fw::DialogRequest::Buttons::YesNo);
  EXPECT_EQ(asked[1].buttons, fw::DialogRequest::Buttons::OkCancel);
  EXPECT_EQ(asked[1].kind, "info");

  // Malformed questions are refused before anyone is asked; other windows have no grant.
  for (const json& bad : {json::object(), json{{"message", 3}}, json{{"message", "x"}, {"kind", "fatal"}},
                          json{{"message", "x"}, {"title", false}}}) {
    const fw::Answer a = p.call("plugin:dialog|ask", bad);
    EXPECT_FALSE(a.ok) << bad.dump();
    EXPECT_FALSE(a.refused);
  }
  EXPECT_TRUE(p.call("plugin:dialog|ask", ask, "recording_overlay").refused);
  EXPECT_EQ(asked.size(), 6u);
}

TEST(PageServices, VersionRestartAndWindowState) {
  PageApp p;
  fw::register_app_operations(p.app, "1.0.30");
  fw::register_page_only_window_operations(p.app);
  fw::AppBuilder builder;
  builder.plugin(fw::make_process_plugin());
  ASSERT_TRUE(builder.build(p.app).ok());

  EXPECT_EQ(p.call("plugin:app|version").text, "\"1.0.30\"");
  EXPECT_EQ(p.call("plugin:window|is_visible").text, "true");
  EXPECT_EQ(p.call("plugin:window|is_focused").text, "true");

  // The restart ends the loop cleanly and leaves the new start to the caller.
  auto process = p.app.try_state<fw::ProcessControl>();
  ASSERT_TRUE(process);
  EXPECT_FALSE(process->restart_requested());
  EXPECT_TRUE(p.call("plugin:process|restart", json::object(), "recording_overlay").refused);
  EXPECT_FALSE(process->restart_requested());
  fw::Answer restart;
  p.app.run_on_main_thread([&] { restart = p.call("plugin:process|restart"); });
  EXPECT_EQ(p.app.main_loop().run(), 0);
  EXPECT_TRUE(restart.ok) << restart.text;
  EXPECT_TRUE(process->restart_requested());
}

TEST(PageServices, OpenUrlHandsAllowedLinksToTheOpener) {
  const fs::path dir = fs::temp_directory_path() / ("tivok-page-open-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path log = dir / "opened.log";
  const fs::path prog = dir / "fake-open";
  std::ofstream(prog) << "#!/bin/sh\necho \"[$1]\" >> '" << log.string() << "'\n";
  ::chmod(prog.c_str(), 0755);
  PageApp p;
  fw::AppBuilder builder;
  builder.plugin(fw::make_opener_plugin());
  ASSERT_TRUE(builder.build(p.app).ok());
  // The plugin's opener, pointed at the fake program.
  p.app.unmanage<fw::Opener>();
  p.app.manage(std::make_shared<fw::Opener>(prog.string()));

  EXPECT_TRUE(p.call("plugin:opener|open_url", {{"url", "https://tivok.app/download"}}).ok);
  const fw::Answer file = p.call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_FALSE(file.ok);
  EXPECT_NE(file.text.find("only http, https, mailto and tel links"), std::string::npos) << file.text;
  EXPECT_FALSE(p.call("plugin:opener|open_url", {{"url", 5}}).ok);
  EXPECT_FALSE(p.call("plugin:opener|open_url", json::object()).ok);
  std::ifstream in(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[https://tivok.app/download]\n");
  fs::remove_all(dir);
}

}  // namespace
