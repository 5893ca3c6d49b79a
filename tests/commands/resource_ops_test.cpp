// The licence files through the pages' platform operations: resolving names in the resource
// folder, and opening NOTICE.md or LICENSE (and nothing else) with the system's opener.
#include "commands/resource_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fw/app.h"
#include "fw/platform_ops.h"
#include "fw/services.h"
#include "support/temp_dir.h"
#include "utils/resources.h"

namespace {

namespace fs = std::filesystem;
using fw::json;

// ok stays false when no answer came, so a silent operation fails an EXPECT_TRUE on it.
struct Reply {
  bool ok = false;
  json value;
};

// Sends one operation as the main window and hands back its answer. The reply callback writes into
// the local out, so this works for operations that answer before dispatch returns; a later answer
// would write to a variable that is gone.
Reply call(fw::App& app, const std::string& name, json args) {
  Reply out;
  fw::Invocation inv;
  inv.name = name;
  inv.args = std::move(args);
  inv.window = "main";
  inv.reply = [&](fw::Answer a) {
    out.ok = a.ok;
    out.value = a.value();
  };
  EXPECT_TRUE(app.platform_ops().dispatch(app, std::move(inv)));
  return out;
}

// A missing file reads as an empty string, so an opener that did not run shows up as a mismatch.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ResourcePath, StaysInsideTheFolder) {
  const fs::path root = "/opt/tivok";
  EXPECT_EQ(tivok::resource_path(root, "NOTICE.md").value(), "/opt/tivok/NOTICE.md");
  EXPECT_EQ(tivok::resource_path(root, "resources/./pop_start.wav").value(), "/opt/tivok/resources/pop_start.wav");
  for (const char* bad : {"", "/etc/passwd", "../secret", "resources/../../x"})
    EXPECT_FALSE(tivok::resource_path(root, bad).ok()) << bad;
  EXPECT_TRUE(tivok::openable_resource(root, "/opt/tivok/NOTICE.md"));
  // Paths are judged with their dots resolved: resources/../LICENSE is LICENSE in the root and
  // passes, while NOTICE.md one folder down, in the next check, does not.
  EXPECT_TRUE(tivok::openable_resource(root, "/opt/tivok/resources/../LICENSE"));
  EXPECT_FALSE(tivok::openable_resource(root, "/opt/tivok/resources/NOTICE.md"));
  EXPECT_FALSE(tivok::openable_resource(root, "/home/ann/.local/share/recording.wav"));
}

TEST(ResourceOperations, ResolveAndOpenOnlyTheLicenceFiles) {
  tivok::test::TempDir dir;
  const fs::path root = dir.path / "app";
  fs::create_directories(root);
  std::ofstream(root / "NOTICE.md") << "# notices\n";
  std::ofstream(root / "LICENSE") << "MIT\n";
  std::ofstream(root / "other.txt") << "x\n";
  // The opener is a script that writes down what it was asked to open.
  const fs::path log = dir.path / "opened.txt";
  const fs::path opener = dir.path / "open.sh";
  // The script appends its first argument as one line, so the log keeps both the number and the
  // order of the openings.
  std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> '" << log.string() << "'\n";
  ::chmod(opener.c_str(), 0755);

  fw::App app;
  app.manage(std::make_shared<tivok::ResourceDir>(tivok::ResourceDir{root}));
  app.manage(std::make_shared<fw::Opener>(opener.string()));
  // This check refuses nothing, so the refusals below come from the operations themselves.
  app.platform_ops().set_check([](std::string_view, std::string_view) { return fw::Result<void>{}; });
  tivok::register_resource_operations(app);

  Reply notice = call(app, "plugin:path|resolve_directory", {{"directory", "Resource"}, {"path", "NOTICE.md"}});
  ASSERT_TRUE(notice.ok) << notice.value;
  EXPECT_EQ(notice.value, (root / "NOTICE.md").string());
  EXPECT_FALSE(call(app, "plugin:path|resolve_directory", {{"directory", "Resource"}, {"path", "../open.sh"}}).ok);
  EXPECT_FALSE(call(app, "plugin:path|resolve_directory", {{"directory", "AppData"}, {"path", "x"}}).ok);

  EXPECT_TRUE(call(app, "plugin:opener|open_path", {{"path", notice.value}}).ok);
  EXPECT_TRUE(call(app, "plugin:opener|open_path", {{"path", (root / "LICENSE").string()}}).ok);
  Reply other = call(app, "plugin:opener|open_path", {{"path", (root / "other.txt").string()}});
  EXPECT_FALSE(other.ok);
  EXPECT_NE(other.value.get<std::string>().find("not allowed"), std::string::npos);
  EXPECT_FALSE(call(app, "plugin:opener|open_path", {{"path", opener.string()}}).ok);
  // Exactly the two licence paths, in call order: the refused other.txt and open.sh did not reach
  // the opener. Reading the log here also relies on the script having finished when the reply
  // came.
  EXPECT_EQ(read(log), (root / "NOTICE.md").string() + "\n" + (root / "LICENSE").string() + "\n");
}

}  // namespace
