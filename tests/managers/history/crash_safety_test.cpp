// A process saving into the history is killed at a hundred random moments. After each kill the
// database is intact, every entry whose save had returned is there (unless its delete had
// returned too), every entry has its recording, and the next start leaves no recording without
// an entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "managers/history/history_manager.h"
#include "managers/history/sqlite_db.h"
#include "support/temp_dir.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child start_child(const fs::path& data) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(TIVOK_HISTORY_CRASH_CHILD, TIVOK_HISTORY_CRASH_CHILD, data.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, ::fdopen(fds[0], "r")};
}

TEST(HistoryCrashSafety, KilledMidSaveLosesNoCommittedEntry) {
  test::TempDir dir;
  std::mt19937 random(20261215);
  std::set<int64_t> committed;  // saves that returned, minus deletes that returned
  std::optional<int64_t> deleting;  // a delete that may have run without being reported
  auto read = [&](const char* line) {
    long long id = 0;
    if (std::sscanf(line, "saved %lld", &id) == 1) {
      committed.insert(id);
      if (id % 4 == 0) deleting = id - 2;
    }
    if (std::sscanf(line, "deleted %lld", &id) == 1) {
      committed.erase(id);
      deleting.reset();
    }
  };
  for (int kill = 0; kill < 100; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    Child child = start_child(dir.path);
    ASSERT_GT(child.pid, 0);
    // Kill after a random number of reported steps, at a random point of the step after it.
    const int steps = std::uniform_int_distribution<int>(1, 12)(random);
    char line[64];
    for (int seen = 0; seen < steps && std::fgets(line, sizeof line, child.out); ++seen) read(line);
    volatile int spin = std::uniform_int_distribution<int>(0, 400000)(random);
    while (spin > 0) spin = spin - 1;
    ::kill(child.pid, SIGKILL);
    // What the child finished before the signal still counts.
    while (std::fgets(line, sizeof line, child.out)) read(line);
    if (deleting) committed.erase(*deleting);  // there or not: both are right
    deleting.reset();
    std::fclose(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << status;

    auto db = sql::Db::open(dir.path / "history.db");
    ASSERT_TRUE(db.ok());
    auto check = db->prepare("PRAGMA integrity_check;");
    ASSERT_TRUE(check.ok());
    ASSERT_TRUE(check->step().value());
    ASSERT_EQ(check->column_text(0).value_or(""), "ok");
    std::set<int64_t> stored;
    auto rows = db->prepare("SELECT id, file_name FROM transcription_history;");
    ASSERT_TRUE(rows.ok());
    while (rows->step().value()) {
      stored.insert(rows->column_int(0));
      const std::string name = rows->column_text(1).value_or("");
      ASSERT_TRUE(fs::exists(dir.path / "recordings" / name)) << "entry " << rows->column_int(0) << " lost " << name;
    }
    for (int64_t id : committed) ASSERT_TRUE(stored.count(id)) << "entry " << id << " was lost";

    // The next start deletes no recording, also none that the kill left without its entry.
    auto files = [&] {
      std::set<std::string> names;
      for (const auto& e : fs::directory_iterator(dir.path / "recordings")) names.insert(e.path().filename().string());
      return names;
    };
    const std::set<std::string> before = files();
    ASSERT_GE(before.size(), stored.size());
    ASSERT_TRUE(HistoryManager::create(dir.path).ok());
    ASSERT_EQ(files(), before) << "the start deleted a recording";
  }
  EXPECT_GT(committed.size(), 100u);
}

}  // namespace
}  // namespace tivok
