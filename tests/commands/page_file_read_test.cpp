// The pages' file-reading service: bytes of a file inside the granted scope only, with the path
// resolved before the scope is checked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/page_file_read.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each test gets its own tree with a granted data folder, a granted resource folder and an
// ungranted "elsewhere" beside them. A test may change the tree or the folders freely, because the
// fixture is built anew for the next one.
class PageFileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests running at the same time apart. Process ids
    // come round again, so a tree left under the same name is removed first.
    root = fs::temp_directory_path() / ("tivok-page-read-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "data" / "recordings");
    fs::create_directories(root / "resources");
    fs::create_directories(root / "elsewhere");
    // The length is given because the literal holds a zero byte: without the 7 the string would
    // end after "RIFF", at 4 bytes.
    write(root / "data" / "recordings" / "kelvo-1.wav", std::string("RIFF\0\xff\x01", 7));
    write(root / "elsewhere" / "secret.txt", "not for pages");
    write(root / "data" / "history.db", "SQLite format 3");
    write(root / "data" / "settings_store.json", R"({"settings":{}})");
    folders = {(root / "resources").string(), (root / "data").string()};
  }
  void TearDown() override { fs::remove_all(root); }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete when the next line runs.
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
  // The bytes come back as a JSON list of numbers: 82, 73, 70, 70 spell RIFF. The 0 shows that a
  // zero byte does not end the reading, the 255 that bytes are taken as unsigned.
  EXPECT_EQ(r.value(), (json{82, 73, 70, 70, 0, 255, 1}));
}

TEST_F(PageFileRead, ReadsThroughALinkedDataFolder) {
  fs::create_directory_symlink(root / "data", root / "data-link");
  // Folder and path both go through the link here. Resolving just the path would give a place
  // under "data", which does not begin with "data-link", so the folder has to be resolved as well.
  folders.app_data = (root / "data-link").string();
  auto r = read((root / "data-link" / "recordings" / "kelvo-1.wav").string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().size(), 7u);
}

TEST_F(PageFileRead, RefusesWhatLiesOutsideTheScopeHoweverItIsNamed) {
  const fs::path rec = root / "data" / "recordings";
  // These names all lie in the recordings folder and end in .wav, so the name alone would let them
  // pass. The targets are a file outside the scope, two files in the data folder that are refused
  // by their own names too, and nothing at all.
  fs::create_symlink(root / "elsewhere" / "secret.txt", rec / "link.wav");
  fs::create_symlink(root / "data" / "history.db", rec / "history-link.wav");
  fs::create_symlink(root / "data" / "settings_store.json", rec / "settings-link.wav");
  fs::create_symlink(root / "data" / "gone.wav", rec / "dangling.wav");
  // Opening a pipe for reading normally waits for a writer, and there is none: an implementation
  // that opened it that way would hang here.
  ASSERT_EQ(::mkfifo((rec / "pipe.wav").c_str(), 0600), 0);
  // Every refusal reads the same, so that a page learns nothing of what exists outside.
  const std::string refusal = "fs:read_file not allowed on window `main`: the path is outside the scope";
  const std::vector<std::string> cases{
      (root / "elsewhere" / "secret.txt").string(),
      (root / "elsewhere" / "missing.txt").string(),
      (rec / ".." / ".." / "elsewhere" / "secret.txt").string(),
      (rec / "link.wav").string(),
      (root / "data" / "history.db").string(),
      (root / "data" / "settings_store.json").string(),
      (rec / "history-link.wav").string(),
      (rec / "settings-link.wav").string(),
      (rec / "dangling.wav").string(),
      (rec / "pipe.wav").string(),
      "relative/kelvo-1.wav",
      (rec / "missing.wav").string(),
      rec.string(),
  };
  for (const auto& path : cases) {
    auto r = read(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), refusal) << path;
  }
  // The overlay has no file reading at all.
  EXPECT_FALSE(read((rec / "kelvo-1.wav").string(), "recording_overlay").ok());
  // Without a resource folder, no resource scope: not the working folder, not the root.
  folders.resource.clear();
  for (const std::string& path : {std::string("/etc/hostname"), fs::current_path().string()})
    EXPECT_FALSE(read(path).ok()) << path;
  EXPECT_FALSE(tivok::read_page_file(table, folders, "main", json::object()).ok());
  EXPECT_FALSE(tivok::read_page_file(table, folders, "main", json{{"path", 7}}).ok());
}

TEST_F(PageFileRead, RefusesAFileTooLargeForOneAnswer) {
  const fs::path big = root / "data" / "big.wav";
  { std::ofstream(big, std::ios::binary).put('x'); }
  // Growing the file by resizing puts it one byte over the limit without writing its content. The
  // error differs from the scope refusal, since this file lies inside the scope.
  fs::resize_file(big, tivok::kPageFileReadMax + 1);
  auto r = read(big.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "too-large");
}

}  // namespace
