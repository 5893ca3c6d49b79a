// The real executable under kill -9 during a stream of settings changes sent through the
// interface transport, and under the terminating signals it can catch.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <memory>
#include <random>
#include <thread>

#include "support/headless_app.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Neighbouring entries differ, so the stored level tells the latest change from the one before it.
// The levels repeat after five changes, so a file exactly five changes behind would look current.
const char* const kLevels[] = {"trace", "debug", "info", "warn", "error"};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask drops the file type bits and leaves the permissions, so files and folders compare
// alike.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The condition is tested before the deadline on each pass, so one that already holds succeeds
// without a sleep.
template <class F>
bool eventually(F done) {
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Standard error kept in `dir`, for the messages of a start that failed.
tivok::test::ChildOptions stderr_to_file(const fs::path& dir) {
  tivok::test::ChildOptions options;
  options.streams = tivok::test::ChildOptions::Streams::inherit;
  options.stderr_file = dir / "stderr.txt";
  return options;
}

class SettingsDurability : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tivok-durability-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path settings_file() const { return dir / ".local/share/app.tivok.derizur/settings_store.json"; }
  fs::path dir;
};

// All trials share one folder, so each start also has to load the file that the previous kill left
// behind.
TEST_F(SettingsDurability, NoAcknowledgedChangeIsLostToKillNine) {
  // The fixed seed repeats the same counts and delays on every run, though the exact instant of
  // each kill still depends on timing.
  std::mt19937 rng(20261215);
  constexpr int kTrials = 100;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    tivok::test::HeadlessApp app;
    ASSERT_TRUE(app.start(dir, stderr_to_file(dir))) << "the application did not come up";

    std::atomic<int> sent{-1}, acked{-1};
    std::atomic<bool> stop{false};
    std::thread client([&] {
      httplib::Client c("127.0.0.1", app.port);
      c.set_read_timeout(30, 0);
      httplib::Headers h{{"Authorization", "Bearer " + app.token}, {"X-Tivok-Window", "main"}};
      for (int n = 0; !stop; ++n) {
        // Recorded before the request, while acked moves only after a 200 answer. With one request
        // at a time, sent is therefore at most one ahead of acked, and that single change is the
        // only one whose fate is open at the kill.
        sent = n;
        auto r = c.Post("/ipc/set_log_level", h, json{{"level", kLevels[n % 5]}}.dump(), "application/json");
        // The kill breaks the connection, so the request in flight comes back without a response
        // and the thread ends here.
        if (!r || r->status != 200) return;
        acked = n;
      }
    });
    // Kill at a random moment: after a random number of answered changes, plus a random delay.
    const int after = std::uniform_int_distribution<int>(0, 30)(rng);
    const auto jitter = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng));
    // Both counters start at -1, so even a drawn count of 0 waits for one answered change. The
    // result is kept and checked only after the join, because a failed assertion returns from the
    // test and destroying a thread that is still joinable ends the process.
    bool reached = eventually([&] { return acked >= after; });
    std::this_thread::sleep_for(jitter);
    app.signal(SIGKILL);
    const int status = app.wait();
    // 128 + 9 = 137 means the signal ended the process. Another status means it had already ended
    // by itself, and the trial would prove nothing about the kill.
    EXPECT_EQ(status, 128 + SIGKILL);
    if (status != 128 + SIGKILL)  // the application's own crash record, with its stack
      std::fprintf(stderr, "crash record:\n%s\n", read_file(dir / ".local/share/app.tivok.derizur/crash.txt").c_str());
    stop = true;
    client.join();
    ASSERT_TRUE(reached) << "the stream of changes stalled";

    std::string text = read_file(settings_file());
    // A half-written file parses to a discarded value, which is not an object, so the assertion
    // below reports it instead of an exception.
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(doc.is_object() && doc["settings"].is_object()) << "the file is not valid: " << text.substr(0, 200);
    const std::string stored = doc["settings"]["log_level"];
    const int last = acked, pending = sent;
    // With change 7 answered and change 8 in flight, the file may hold "info" (7 % 5 = 2) or
    // "warn" (8 % 5 = 3). Finding "debug" would mean that the answered change 7 was lost.
    bool allowed = stored == kLevels[last % 5] || (pending > last && stored == kLevels[pending % 5]);
    EXPECT_TRUE(allowed) << "change " << last << " (" << kLevels[last % 5] << ") was answered but the file holds "
                         << stored;
    if (trial == 0) {
      EXPECT_EQ(mode_of(settings_file()), 0600u);
      EXPECT_EQ(mode_of(settings_file().parent_path()), 0700u);
      EXPECT_EQ(mode_of(dir / ".local/state/app.tivok.derizur/logs"), 0700u);
      EXPECT_EQ(mode_of(dir / ".local/state/app.tivok.derizur/logs/tivok-derizur.log"), 0600u);
    }
    if (HasFailure()) return;
  }
}

TEST_F(SettingsDurability, CatchableTerminatingSignalsEndTheRunInOrder) {
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    tivok::test::HeadlessApp app;
    ASSERT_TRUE(app.start(dir, stderr_to_file(dir)));
    app.signal(sig);
    // An exit status of 0 shows that the process caught the signal and ended by itself; death by
    // the signal would give 128 plus its number.
    EXPECT_EQ(app.wait(), 0) << "ended by the signal, without flushing the stores";
  }
}

TEST_F(SettingsDurability, ADamagedDataFolderIsAClearErrorAtStart) {
  const fs::path data = dir / ".local/share/app.tivok.derizur";
  // Only the parent is created, since each case decides what stands at the data path itself.
  fs::create_directories(data.parent_path());
  struct Case {
    std::function<void()> damage;
    const char* says;
  };
  // A link to itself can't be resolved. Opening a FIFO for reading normally blocks until a writer
  // comes, and /dev/zero never reaches an end, so the start has to check the file type before it
  // reads.
  const Case cases[] = {
      {[&] { fs::create_symlink(data, data); }, "Too many levels of symbolic links"},
      {[&] { fs::create_directory(data); ::mkfifo((data / "settings_store.json").c_str(), 0600); }, "it is a FIFO"},
      {[&] { fs::create_directory(data); fs::create_symlink("/dev/zero", data / "settings_store.json"); }, "it is a device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    // Removal deletes symbolic links themselves and does not follow them, so the looping link goes
    // away.
    fs::remove_all(data);
    c.damage();
    tivok::test::HeadlessApp app;
    EXPECT_FALSE(app.start(dir, stderr_to_file(dir))) << "it started on a damaged folder";
    EXPECT_NE(read_file(dir / "stderr.txt").find(std::string("Failed to initialize store: ") ), std::string::npos);
    EXPECT_NE(read_file(dir / "stderr.txt").find(c.says), std::string::npos) << read_file(dir / "stderr.txt");
  }
}

}  // namespace
