// The real executable where no resources folder lies beside it: the working folder does not stand
// in for one, so the pages cannot read the user's files through the resource scope.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ResourceRoot, WithoutResourcesTheWorkingFolderIsNoResourceScope) {
  tivok::test::TempDir dir;
  const fs::path home = dir.path / "home", bin = dir.path / "a" / "b" / "bin";
  fs::create_directories(home / ".ssh");
  fs::create_directories(bin);
  std::ofstream(home / ".ssh" / "id_ed25519") << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  // A link of the executable (a copy on another file system) that has no resources beside it.
  const fs::path exe = bin / "tivok-derizur";
  std::error_code ec;
  fs::create_hard_link(TIVOK_APP_EXE, exe, ec);
  if (ec) fs::copy_file(TIVOK_APP_EXE, exe);
  const fs::path info = dir.path / "ipc.json";

  tivok::test::ChildOptions options;
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "TIVOK_LOG"};
  options.set_env = {{"HOME", home.string()},
                     {"XDG_DATA_HOME", (dir.path / "data").string()},
                     {"XDG_STATE_HOME", (dir.path / "state").string()},
                     {"XDG_CONFIG_HOME", (dir.path / "config").string()},
                     {"XDG_CACHE_HOME", (dir.path / "cache").string()},
                     {"XDG_RUNTIME_DIR", dir.path.string()},
                     {"TIVOK_IPC_INFO", info.string()}};
  // Started from the home folder, as a desktop launcher would.
  tivok::test::Child app("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\"", home.string(), exe.string()}, options);
  ASSERT_TRUE(app.read_until(
      [](const std::string& out, const std::string& err) {
        return (out + err).find("serving the interface at") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << app.out << app.err;
  EXPECT_NE((app.out + app.err).find("No resources folder beside the executable"), std::string::npos)
      << app.out << app.err;

  const json ipc = json::parse(slurp(info));
  const std::string url = ipc["url"];
  httplib::Client c("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
  c.set_read_timeout(60, 0);
  auto read = [&](const fs::path& path) {
    auto r = c.Post("/ipc/plugin:fs%7Cread_file",
                    {{"Authorization", "Bearer " + ipc["token"].get<std::string>()}, {"X-Tivok-Window", "main"}},
                    json{{"path", path.string()}}.dump(), "application/json");
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string("no answer")};
  };
  const auto key = read(home / ".ssh" / "id_ed25519");
  const auto missing = read(home / ".ssh" / "id_missing");
  EXPECT_NE(key.first, 200) << key.second;
  EXPECT_EQ(key.second.find("45,45,45"), std::string::npos) << "the key's bytes reached the page";
  EXPECT_EQ(key, missing) << "the refusal tells an existing file from a missing one";

  app.signal(SIGTERM);
  app.wait();
}

}  // namespace
