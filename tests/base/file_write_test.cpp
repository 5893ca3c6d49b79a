// Files and folders written with the mode they name, under the umasks that would otherwise open
// them to everyone (000) or close them to the desktop (077); links and other kinds of file at the
// name are refused and left as they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/file_write.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class FileWrite : public testing::TestWithParam<mode_t> {
 protected:
  void SetUp() override { saved_ = ::umask(GetParam()); }
  void TearDown() override { ::umask(saved_); }
  tivok::test::TempDir dir;
  mode_t saved_ = 0;
};

TEST_P(FileWrite, FoldersAndFilesGetTheirModes) {
  for (const mode_t mode : {mode_t(0700), mode_t(0755)}) {
    SCOPED_TRACE(mode);
    const fs::path top = dir.path / ("m" + std::to_string(mode));
    ASSERT_TRUE(create_dirs(top / "a" / "b", mode).ok());
    EXPECT_EQ(mode_of(top), mode);
    EXPECT_EQ(mode_of(top / "a"), mode);
    EXPECT_EQ(mode_of(top / "a" / "b"), mode);
  }
  // An existing folder that others may write to is narrowed; one they only read stays.
  const fs::path open_folder = dir.path / "open", read_folder = dir.path / "read";
  fs::create_directory(open_folder);
  fs::create_directory(read_folder);
  ::chmod(open_folder.c_str(), 0777);
  ::chmod(read_folder.c_str(), 0755);
  ASSERT_TRUE(create_dirs(open_folder, 0700).ok());
  ASSERT_TRUE(create_dirs(read_folder, 0700).ok());
  EXPECT_EQ(mode_of(open_folder), 0700u);
  EXPECT_EQ(mode_of(read_folder), 0755u);

  for (const mode_t mode : {mode_t(0600), mode_t(0644)}) {
    SCOPED_TRACE(mode);
    const fs::path whole = dir.path / ("whole" + std::to_string(mode));
    ASSERT_TRUE(write_file_atomically(whole, "first", mode).ok());
    EXPECT_EQ(mode_of(whole), mode);
    ASSERT_TRUE(write_file_atomically(whole, "second", mode).ok());
    EXPECT_EQ(slurp(whole), "second");
    EXPECT_EQ(mode_of(whole), mode);

    const fs::path part = dir.path / ("part" + std::to_string(mode));
    auto fd = open_for_write(part, false, mode);
    ASSERT_TRUE(fd.ok()) << fd.error();
    ASSERT_EQ(::write(*fd, "ab", 2), 2);
    ::close(*fd);
    EXPECT_EQ(mode_of(part), mode);
    // Appending keeps the bytes; a file an earlier build left open to others is narrowed.
    ::chmod(part.c_str(), 0666);
    fd = open_for_write(part, true, mode);
    ASSERT_TRUE(fd.ok()) << fd.error();
    ASSERT_EQ(::write(*fd, "cd", 2), 2);
    ::close(*fd);
    EXPECT_EQ(slurp(part), "abcd");
    EXPECT_EQ(mode_of(part), mode);
  }
  // Only the files written: no temporary file is left beside them.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 2u + 2u + 4u);
}

TEST_P(FileWrite, ALinkOrAnotherKindOfFileAtTheNameIsRefused) {
  const fs::path victim = dir.path / "victim";
  std::ofstream(victim) << "keep";
  const fs::path link = dir.path / "file.part";
  fs::create_symlink(victim, link);
  for (const bool append : {false, true}) {
    auto fd = open_for_write(link, append, 0600);
    ASSERT_FALSE(fd.ok());
    EXPECT_NE(fd.error().find("it is a link"), std::string::npos) << fd.error();
  }
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(link));

  // A FIFO is refused at once (opening it to write would wait for a reader), a folder too.
  const fs::path fifo = dir.path / "fifo.part";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir.path / "folder.part";
  fs::create_directory(folder);
  for (const auto& p : {fifo, folder}) {
    auto fd = open_for_write(p, false, 0600);
    EXPECT_FALSE(fd.ok()) << p;
  }

  // Replacing a whole file puts a file in the link's place and leaves what it pointed at alone.
  const fs::path linked_whole = dir.path / "state.json";
  fs::create_symlink(victim, linked_whole);
  ASSERT_TRUE(write_file_atomically(linked_whole, "new", 0600).ok());
  EXPECT_FALSE(fs::is_symlink(linked_whole));
  EXPECT_EQ(slurp(linked_whole), "new");
  EXPECT_EQ(slurp(victim), "keep");
}

INSTANTIATE_TEST_SUITE_P(Umasks, FileWrite, testing::Values(mode_t(000), mode_t(077)));

}  // namespace
}  // namespace fw
