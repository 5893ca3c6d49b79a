// The key-value store's file handling: acknowledged writes, failing disks, planted links and
// damaged files.
#include "fw/kv_store.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, and json::parse throws on that. Parse the
// result only where the file must already exist.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the nine permission bits only. stat follows links, so this is the mode of a link's target;
// a failed stat fails the test and returns 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Polls `done` until it holds or a generous deadline passes.
template <class F>
bool eventually(F done) {
  // The steady clock keeps a change of the wall clock from cutting the wait short. The condition
  // is tested before the deadline, so it runs at least once.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Counts the Error records logged while it lives. The callback holds `this`, so the object has to
// stay in place until the destructor removes the output; the counter is atomic because a record
// may come from a background write.
struct ErrorLines {
  std::atomic<int> errors{0};
  int id;
  ErrorLines() {
    id = fw::log::add_output([this](const fw::log::Record& r, const std::string&) {
      if (r.level == fw::log::Level::Error) ++errors;
    });
  }
  ~ErrorLines() { fw::log::remove_output(id); }
};

// Gives each test a folder named after the process and the test, so parallel runs do not share
// files. SetUp clears it first, since a crashed run with the same process id may have left one
// behind.
class KvStoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tivok-kv-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // The unmount comes before remove_all, which can neither empty a read-only disk nor remove a
    // folder that is still a mount point. MNT_DETACH lets it succeed even while a file there is
    // open.
    if (mounted) ::umount2(mounted->c_str(), MNT_DETACH);
    fs::remove_all(dir);
  }
  // Set only after a mount has succeeded, so a skipped test has nothing to unmount.
  std::optional<fs::path> mounted;
  fs::path dir;
};

TEST_F(KvStoreFiles, AnAcknowledgedChangeIsOnDiskAndPrivate) {
  auto store = fw::KvStore::open(dir / "a" / "b" / "kv.json").value();
  // The file is read straight after the call, without polling. Each round writes a new value, so
  // at i = 3 a file still holding 2 fails the check.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store->set_durable("k", i).ok());
    EXPECT_EQ(json::parse(read_file(dir / "a" / "b" / "kv.json"))["k"], i) << "answered before it was written";
  }
  EXPECT_EQ(mode_of(dir / "a" / "b" / "kv.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "kv.json.tmp"));
}

TEST_F(KvStoreFiles, AStreamOfChangesIsWrittenWhileItLasts) {
  auto store = fw::KvStore::open(dir / "kv.json").value();
  int i = 0;
  // Changes keep coming faster than the debounce; the first write must not wait for a pause.
  ASSERT_TRUE(eventually([&] {
    // A new change arrives about every 5 ms. If each one restarted the debounce, no write would
    // happen and the loop would run into its deadline.
    store->set("k", ++i);
    return store->write_count() > 0;
  }));
  // Only the type is checked: more changes may have followed the write, so the number on disk need
  // not equal i.
  EXPECT_TRUE(json::parse(read_file(dir / "kv.json"))["k"].is_number());
}

TEST_F(KvStoreFiles, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
  fs::path victim = dir / "victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, dir / "kv.json.tmp");
  // This link points at nothing. Creating a file through it would make missing-target appear,
  // which the check at the end looks for.
  fs::create_symlink(dir / "missing-target", dir / "other.json.tmp");
  auto store = fw::KvStore::open(dir / "kv.json").value();
  ASSERT_TRUE(store->set_durable("k", "v").ok());
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(json::parse(read_file(dir / "kv.json"))["k"], "v");
  // Renaming the link itself into place would leave kv.json a link to the victim.
  EXPECT_FALSE(fs::is_symlink(dir / "kv.json"));

  auto other = fw::KvStore::open(dir / "other.json").value();
  ASSERT_TRUE(other->set_durable("k", "v").ok());
  EXPECT_FALSE(fs::exists(dir / "missing-target")) << "a dangling link was followed";
}

TEST_F(KvStoreFiles, AFailingWriteIsReportedLoggedOnceAndRetriedWithAGrowingPause) {
  auto store = fw::KvStore::open(dir / "kv.json").value();
  ASSERT_TRUE(store->set_durable("k", "before").ok());
  fs::create_directory(dir / "kv.json.tmp");  // blocks every write
  ErrorLines log;
  // Taken before the failing call, so the measured time covers all the pauses and a slow machine
  // can only lengthen it.
  auto failed_at = Clock::now();
  auto r = store->set_durable("k", "after");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("kv.json.tmp"), std::string::npos) << r.error();
  EXPECT_EQ(json::parse(read_file(dir / "kv.json"))["k"], "before") << "the old file is intact";
  EXPECT_EQ(store->get("k"), json("after")) << "the change is kept in memory";

  // The durable write above is the first failure, so a count of four means three retries: 100 +
  // 200 + 400 = 700 ms.
  ASSERT_TRUE(eventually([&] { return store->failed_write_count() >= 4; }));
  // Three background retries after pauses of 100, 200 and 400 ms: a writer that spins would get
  // here at once.
  EXPECT_GE(Clock::now() - failed_at, std::chrono::milliseconds(700));
  EXPECT_EQ(log.errors, 1) << "one log line per run of failures";

  fs::remove(dir / "kv.json.tmp");
  // This parses the file while the writer may be replacing it. A half-written file would make
  // json::parse throw, so the new content has to appear in one step.
  ASSERT_TRUE(eventually([&] { return json::parse(read_file(dir / "kv.json"))["k"] == "after"; }))
      << "the retry never landed";
}

// A small tmpfs that runs full, then is remounted read-only.
TEST_F(KvStoreFiles, FullAndReadOnlyDisk) {
  fs::path disk = dir / "disk";
  fs::create_directory(disk);
  // Mounting needs privileges that an ordinary user lacks, so the test is skipped there instead of
  // failing.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  mounted = disk;
  auto store = fw::KvStore::open(disk / "kv.json").value();
  ASSERT_TRUE(store->set_durable("k", "small").ok());
  {
    // Each block is flushed so that the full disk shows up in the loop condition. The scope closes
    // the file, because a remount to read-only is refused while a file is open for writing.
    std::ofstream filler(disk / "filler", std::ios::binary);
    std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  // Four blocks of 4096 bytes, more than the slack the filler can leave behind.
  auto full = store->set_durable("k", std::string(16384, 'y'));
  ASSERT_FALSE(full.ok());
  EXPECT_NE(full.error().find("No space left"), std::string::npos) << full.error();
  EXPECT_EQ(json::parse(read_file(disk / "kv.json"))["k"], "small");
  EXPECT_FALSE(fs::exists(disk / "kv.json.tmp"));

  fs::remove(disk / "filler");
  ASSERT_TRUE(store->set_durable("k", "fits").ok());

  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0) << std::strerror(errno);
  auto read_only = store->set_durable("k", "blocked");
  ASSERT_FALSE(read_only.ok());
  EXPECT_NE(read_only.error().find("Read-only"), std::string::npos) << read_only.error();
  EXPECT_EQ(json::parse(read_file(disk / "kv.json"))["k"], "fits");
}

TEST_F(KvStoreFiles, AnythingButARegularFileIsRefusedWithoutBeingRead) {
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "device.json");
  fs::create_directory(dir / "folder.json");
  // A link to itself: resolving any path through it ends in the system's loop error.
  fs::create_symlink(dir / "loop", dir / "loop");
  struct Case {
    fs::path path;
    const char* says;
  };
  const Case cases[] = {
      {dir / "fifo.json", "it is a FIFO"},  // opening it for reading would hang
      {dir / "device.json", "it is a device"},
      {dir / "folder.json", "it is a folder"},
      {dir / "loop" / "kv.json", "Too many levels of symbolic links"},
      {dir / "fifo.json" / "kv.json", "is not a folder"},
  };
  for (const auto& c : cases) {
    auto r = fw::KvStore::open(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
  }
}

TEST_F(KvStoreFiles, AnUnreachableFolderIsAClearError) {
  fs::create_directory(dir / "locked");
  // The file exists and is valid JSON, so only the folder's permissions can make the open fail.
  // The outer folder is opened to others so that the child gets as far as `locked`.
  std::ofstream(dir / "locked" / "kv.json") << "{}";
  ::chmod((dir / "locked").c_str(), 0700);
  ::chmod(dir.c_str(), 0755);
  // Root passes every permission check: the open runs in a child as an ordinary user.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The group is dropped first, since the process may no longer change it once it has given up
    // root. Exit code 2 reaches the parent's status check; _exit skips the test framework's
    // cleanup in the child.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(2);
    auto r = fw::KvStore::open(dir / "locked" / "kv.json");
    std::string text = r ? "opened" : r.error();
    (void)!::write(fds[1], text.data(), text.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[512];
  // The read returns 0 only when no write end is left open, which is why the parent closes its own
  // copy first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_NE(said.find("Permission denied"), std::string::npos) << said;
}

TEST_F(KvStoreFiles, DamagedFilesAreKeptAsideAndTheStoreStartsEmpty) {
  // Correctly nested JSON, 300000 levels deep: a parser that recurses once per level could run out
  // of stack.
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  struct Case {
    std::string text;
  };
  const Case cases[] = {
      {"{ not json"},
      {"[1, 2]"},
      {"{\"settings\": " + deep + "}"},
  };
  for (const auto& c : cases) {
    fs::path path = dir / "kv.json";
    std::ofstream(path, std::ios::binary) << c.text;
    {
      // The scope ends the store before the folder is inspected, so it cannot write while the
      // copies are counted.
      auto store = fw::KvStore::open(path).value();
      EXPECT_FALSE(store->get("settings"));
    }
    int kept = 0;
    for (auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind("kv.json.corrupt-", 0) != 0) continue;
      ++kept;
      EXPECT_EQ(read_file(e.path()), c.text);
      EXPECT_EQ(mode_of(e.path()), 0600u);
      // Removed so that the next case counts its own copy alone.
      fs::remove(e.path());
    }
    EXPECT_EQ(kept, 1) << c.text.substr(0, 20);
    fs::remove(path);
  }
}

}  // namespace
