// The real executable, without a display, started on a damaged history.db made with sqlite3 and
// truncate: it starts, the damaged file is kept aside once, the history answers, and every later
// start is an ordinary one.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "support/headless_app.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Reads the bytes unchanged, for exact comparison. A file that cannot be opened gives an empty
// string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Asks at least once, then every 10 ms, and gives up with false after 120 seconds. The limit is
// looked at only between two calls, so a slow call can run past it.
template <class F>
bool eventually(F done) {
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}


// 300 entries naming kelvo-1.wav .. kelvo-300.wav, about 80 pages of 4 KiB.
constexpr const char* kHistory =
    "PRAGMA page_size = 4096; CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name "
    "TEXT NOT NULL, timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 1, title TEXT NOT NULL, "
    "transcription_text TEXT NOT NULL, post_processed_text TEXT, post_process_prompt TEXT, post_process_requested "
    "BOOLEAN NOT NULL DEFAULT 0); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
    "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) SELECT 'kelvo-' || i || "
    "'.wav', i, 'Recording', printf('%.1000c', 'x') FROM n; PRAGMA user_version = 4;";

// Each process works in its own folder, which the application is started on, so the user's own
// history is not touched. SetUp clears it as well, in case an earlier process with the same id
// left one behind.
class HistoryDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tivok-history-damage-" + std::to_string(::getpid()));
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path data() const { return dir / ".local/share/app.tivok.derizur"; }
  fs::path db() const { return data() / "history.db"; }
  // The statements stand in double quotes on a shell command line: single quotes pass through, but
  // a double quote, dollar sign or backtick would be taken by the shell. The assertion leaves only
  // this function, so the caller has to check for a fatal failure itself.
  void sql(const std::string& statements) const {
    auto r = tivok::test::run_command("sqlite3 '" + db().string() + "' \"" + statements + "\" 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // Counts main files only: a write-ahead log moved along with its database would otherwise pass
  // for a second copy.
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data()))
      if (e.path().filename().string().rfind("history.db.corrupt-", 0) == 0 &&
          e.path().filename().string().find("-wal") == std::string::npos)
        out.push_back(e.path());
    return out;
  }
  fs::path dir;
};

TEST_F(HistoryDamage, EveryDamagedVariantStartsAndIsKeptAsideOnce) {
  // Returns the damage as a function to run later, because the size can be read only once the
  // database exists. The share is copied, as this call is over by then. With about 80 pages, 5 %
  // leaves some four pages, or 16 KiB.
  auto truncated = [this](double share) {
    return [this, share] {
      sql(kHistory);
      tivok::test::run_command("truncate -s " + std::to_string(static_cast<long>(fs::file_size(db()) * share)) + " '" +
                               db().string() + "'");
    };
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    bool kept = true;   // moved aside (else: left as it is, read-only)
    size_t entries = 1; // the history's entries once started: the recording below, or the newer file's rows
  };
  const std::vector<Case> cases{
      {"truncated to 5 %", truncated(0.05)},
      {"truncated to 50 %", truncated(0.50)},
      {"truncated to 95 %", truncated(0.95)},
      {"garbage", [this] { tivok::test::run_command("head -c 65536 /dev/urandom > '" + db().string() + "'"); }},
      {"user_version -1", [this] { sql(std::string(kHistory) + " PRAGMA user_version = -1;"); }},
      {"user_version 99", [this] { sql(std::string(kHistory) + " PRAGMA user_version = 99;"); }, false, 300},
      {"pages damaged behind a good header",
       [this] {
         // Zeroes 30 pages after the first two, bytes 8192 to 131071, and notrunc keeps the rest.
         // The first page with the header stays whole, so the damage shows only when later pages
         // are read.
         sql(kHistory);
         tivok::test::run_command("dd if=/dev/zero of='" + db().string() +
                                  "' bs=4096 seek=2 count=30 conv=notrunc status=none");
       }},
      {"a folder", [this] { fs::create_directories(db() / "inside"); }},
      {"a FIFO", [this] { ASSERT_EQ(::mkfifo(db().c_str(), 0600), 0); }},
      {"a link loop", [this] { fs::create_symlink("history.db", db()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case begins with an empty folder, which also removes the previous case's log, so the
    // lines counted at the end belong to this case alone.
    fs::remove_all(dir);
    fs::create_directories(data() / "recordings");
    fs::permissions(data(), fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(data() / "recordings" / "kelvo-1000.wav") << "RIFF of a recording the old history named";
    c.damage();
    // An assertion that failed inside the damage function ended just that function. Without this
    // check the application would be started on a database that was never prepared.
    if (HasFatalFailure()) return;
    // The status is taken without following links, since the link loop cannot be resolved, and
    // only a regular file is read: opening the FIFO would block until something writes to it. For
    // those and the folder the text stays empty.
    const std::string before = fs::is_regular_file(fs::symlink_status(db())) ? read_file(db()) : "";

    // Both starts use the same folder, so the second meets what the first left behind and must not
    // set anything aside again.
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "first start" : "next start");
      tivok::test::HeadlessApp app;
      ASSERT_TRUE(app.start(dir, {.streams = tivok::test::ChildOptions::Streams::discard})) << "the application did not start";
      // The interface is served before the history is set up: asked until it is there.
      int status = 0;
      json page;
      // The result is not needed: status and page keep the last answer, and the checks below
      // report it. Any error other than the missing state ends the wait at once.
      eventually([&] {
        std::tie(status, page) = app.invoke("get_history_entries", json::object());
        return status == 200 || page.dump().find("state not managed") == std::string::npos;
      });
      EXPECT_EQ(status, 200) << page.dump();
      EXPECT_EQ(page["entries"].size(), c.entries) << page.dump().substr(0, 300);
      // The process has ended before the files are compared, so it can no longer change them.
      EXPECT_EQ(app.stop(), 0);
      EXPECT_TRUE(fs::exists(data() / "recordings" / "kelvo-1000.wav")) << "a recording was lost";
      const auto kept = kept_aside();
      // Fatal on a mismatch, because kept[0] is read below.
      ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
      // The copy must match the damaged file byte for byte. The folder, the FIFO and the link left
      // nothing to compare, so for them the count is the whole check.
      if (c.kept && !before.empty()) {
        EXPECT_EQ(read_file(kept[0]), before);
      } else if (!c.kept) {
        EXPECT_EQ(read_file(db()), before) << "the newer history was written";
      }
    }
    const std::string log = read_file(dir / ".local/state/app.tivok.derizur/logs/tivok-derizur.log");
    // Counted over both starts: a damaged file is reported once, as the second start finds a good
    // one, while a newer file stays in place and is reported twice.
    size_t told = 0;
    const std::string line = c.kept ? "The history database could not be used" : "newer than this version supports";
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++told;
    EXPECT_EQ(told, c.kept ? 1u : 2u) << "the user is told at each start that found something to tell";
  }
}

}  // namespace
