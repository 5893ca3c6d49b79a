// The pages' file-reading service: bytes of a file inside the granted scope only, with the path
// resolved before the scope is checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/page_file_read.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class PageFileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("tivok-page-read-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "data" / "recordings");
    fs::create_directories(root / "resources");
    fs::create_directories(root / "elsewhere");
    write(root / "data" / "recordings" / "kelvo-1.wav", std::string("RIFF\0\xff\x01", 7));
    write(root / "elsewhere" / "secret.txt", "not for pages");
    folders = {(root / "resources").string(), (root / "data").string()};
  }
  void TearDown() override { fs::remove_all(root); }
  static void write(const fs::path& p, const std::string& body) { std::ofstream(p, std::ios::binary) << body; }
  fw::Result<json> read(const std::string& path, std::string_view window = "main") {
    return tivok::read_page_file(table, folders, window, json{{"path", path}});
  }

  fs::path root;
  PermissionTable table = build_permission_table();
  ScopeFolders folders;
};

TEST_F(PageFileRead, AnswersTheBytesOfAFileInTheDataFolder) {
  auto r = read((root / "data" / "recordings" / "kelvo-1.wav").string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (json{82, 73, 70, 70, 0, 255, 1}));
}

TEST_F(PageFileRead, RefusesWhatLiesOutsideTheScopeHoweverItIsNamed) {
  fs::create_symlink(root / "elsewhere" / "secret.txt", root / "data" / "recordings" / "link.wav");
  struct Case {
    std::string path;
    const char* window;
  };
  const std::vector<Case> cases{
      {(root / "elsewhere" / "secret.txt").string(), "main"},
      {(root / "data" / "recordings" / ".." / ".." / "elsewhere" / "secret.txt").string(), "main"},
      {(root / "data" / "recordings" / "link.wav").string(), "main"},
      {"relative/kelvo-1.wav", "main"},
      {(root / "data" / "recordings" / "missing.wav").string(), "main"},
      {(root / "data" / "recordings").string(), "main"},
  };
  for (const Case& c : cases) EXPECT_FALSE(read(c.path, c.window).ok()) << c.path;
  EXPECT_FALSE(tivok::read_page_file(table, folders, "main", json::object()).ok());
  EXPECT_FALSE(tivok::read_page_file(table, folders, "main", json{{"path", 7}}).ok());
}

TEST_F(PageFileRead, RefusesAFileTooLargeForOneAnswer) {
  const fs::path big = root / "data" / "big.wav";
  { std::ofstream(big, std::ios::binary).put('x'); }
  fs::resize_file(big, tivok::kPageFileReadMax + 1);
  auto r = read(big.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "too-large");
}

}  // namespace
