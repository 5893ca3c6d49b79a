/*
 * Drives fw::log::CappedFile, a log file that starts over when a line would take it past a size
 * cap, through open() and append(), and then reads the result from disk. The fixture clears its
 * folder before and after a test. Later tests fork a second process that changes the same path
 * while the first still holds its writer, to show that append() goes by the file now at the path
 * and its present size.
 */
#include "base/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kCap = 500'000;

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart; the removal clears what an
    // earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("tivok-log-file-" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // SetUp does not make the "nested" folder, so open() has to create it.
  fs::path path() const { return dir_ / "nested" / "tivok-derizur.log"; }
  void fill(uint64_t bytes) {
    fs::create_directories(path().parent_path());
    std::ofstream(path(), std::ios::binary) << std::string(bytes, 'x');
  }
  std::string contents() const {
    std::ifstream in(path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(LogFile, CreatesItsFolderAndContinuesAfterARestart) {
  {
    // The inner block ends the first writer before the second opens, as a restart would.
    auto f = fw::log::CappedFile::open(path(), kCap);
    ASSERT_TRUE(f.ok()) << f.error();
    ASSERT_TRUE((*f)->append("first").ok());
  }
  auto f = fw::log::CappedFile::open(path(), kCap);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->append("second").ok());
  EXPECT_EQ(contents(), "first\nsecond\n");
}

TEST_F(LogFile, AFullFileIsReplacedWhenOpened) {
  fill(kCap);
  auto f = fw::log::CappedFile::open(path(), kCap);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->size(), 0u);
  EXPECT_EQ(fs::file_size(path()), 0u);

  // One byte below the cap is not yet full, so opening keeps the contents.
  fill(kCap - 1);
  auto g = fw::log::CappedFile::open(path(), kCap);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(fs::file_size(path()), kCap - 1);
}

TEST_F(LogFile, ALineThatWouldPassTheCapStartsANewFile) {
  // 499,990 + 20 = 500,010 passes the cap of 500,000, so the old bytes go and the new line is
  // alone in the file.
  fill(499'990);
  auto f = fw::log::CappedFile::open(path(), kCap);
  ASSERT_TRUE(f.ok());
  const std::string line(19, 'L');  // 20 bytes with its line feed
  ASSERT_TRUE((*f)->append(line).ok());
  EXPECT_EQ(contents(), line + "\n");
  EXPECT_EQ(fs::directory_iterator(path().parent_path())->path(), path());  // no older file kept

  fill(499'980);  // exactly reaching the cap keeps the file
  auto g = fw::log::CappedFile::open(path(), kCap);
  ASSERT_TRUE((*g)->append(line).ok());
  EXPECT_EQ(fs::file_size(path()), kCap);
  ASSERT_TRUE((*g)->append("next").ok());
  EXPECT_EQ(contents(), "next\n");
}

TEST_F(LogFile, ALongLineStillLandsInAnEmptyFile) {
  auto f = fw::log::CappedFile::open(path(), 10);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->append("longer than ten bytes").ok());
  EXPECT_EQ(contents(), "longer than ten bytes\n");
}

// Runs `job` in a child process, as a second launch or a headless job would.
void in_other_process(const std::function<void()>& job) {
  pid_t pid = fork();
  if (pid == 0) {
    job();
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, so test
    // output is not repeated.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LogFile, AWriterFollowsTheFileThatAnotherProcessStarted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> other;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"rotated by a line",
       [](const fs::path& p) {
         auto g = fw::log::CappedFile::open(p, 20);
         (void)(*g)->append("other, too long");
       },
       "other, too long\nmine\n"},
      {"replaced at start-up",
       [](const fs::path& p) { auto g = fw::log::CappedFile::open(p, 6); },
       "mine\n"},
      {"deleted", [](const fs::path& p) { fs::remove(p); }, "mine\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    auto f = fw::log::CappedFile::open(path(), 40);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->append("before").ok());
    // The helper waits for the child, so the change is complete before "mine" is written.
    in_other_process([&] { c.other(path()); });
    ASSERT_TRUE((*f)->append("mine").ok());
    EXPECT_EQ(contents(), c.expected) << c.name;
  }
}

TEST_F(LogFile, TheCapCountsTheLinesOfEveryWriter) {
  // Both writers add 11 bytes. One that counted its own lines alone would see 11 + 10 = 21 at the
  // last append and keep the file.
  auto f = fw::log::CappedFile::open(path(), 30);
  ASSERT_TRUE((*f)->append("0123456789").ok());
  in_other_process([&] {
    auto g = fw::log::CappedFile::open(path(), 30);
    (void)(*g)->append("abcdefghij");
  });
  ASSERT_TRUE((*f)->append("last line").ok());  // 22 + 10 bytes pass the cap
  EXPECT_EQ(contents(), "last line\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log is private";
}

}  // namespace
