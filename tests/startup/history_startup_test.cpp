// The history database at start-up: creation, the earlier migration tracking, the steps to
// user_version 4, damaged files moved aside, and a newer database left untouched. Fixtures are
// made with the sqlite3 tool.
#include <gtest/gtest.h>

#include <set>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "base/log.h"
#include "managers/history/history_manager.h"
#include "temp_dir.h"

namespace tivok {
namespace {

using startup_test::sh;
using startup_test::TempDir;

// Collects log records as "LEVEL message" from its construction to the end of its scope. The
// registered callback holds this object's address, so a capture is used in place as a local and is
// not copied or moved.
struct LogCapture {
  std::vector<std::string> lines;
  int id;
  LogCapture() {
    // The second argument is ignored; the line is rebuilt from level and message, so tests compare
    // text that holds nothing else.
    id = fw::log::add_output([this](const fw::log::Record& r, const std::string&) {
      lines.push_back(std::string(fw::log::level_name(r.level)) + " " + std::string(r.message));
    });
  }
  // The destructor body runs before `lines` is destroyed, so the output is gone before the vector
  // it writes to.
  ~LogCapture() { fw::log::remove_output(id); }
  // Matches a whole line, level included; tests that know only the beginning of a message search
  // `lines` themselves.
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// A data folder and the sqlite3 tool on its history.db.
struct HistoryFolder {
  std::string db() const { return (dir.path / "history.db").string(); }
  // Runs the statements in a separate sqlite3 process, which has closed its connection on return.
  // They stand between double quotes in a shell command: single quotes are fine in them, but a
  // double quote, dollar sign or backtick would be taken by the shell. A failing statement marks
  // the test failed, yet the output is still returned.
  std::string sql(const std::string& statements) {
    auto [rc, out] = sh("sqlite3 '" + db() + "' \"" + statements + "\"");
    EXPECT_EQ(rc, 0) << statements;
    return out;
  }
  std::string columns() { return sql("SELECT group_concat(name, ',') FROM pragma_table_info('transcription_history');"); }
  TempDir dir;
};

// The folder helper is a base class and not part of the fixture, so that a test can also make one
// per case and hand it to a function.
class HistoryStartup : public testing::Test, public HistoryFolder {};

// The columns in table order, since columns() is compared as text. A version 1 table ends at
// transcription_text; the later steps append the last three, so a step that is skipped or out of
// order changes this string.
constexpr const char* kAllColumns =
    "id,file_name,timestamp,saved,title,transcription_text,post_processed_text,post_process_prompt,"
    "post_process_requested";

TEST_F(HistoryStartup, FirstStartCreatesEverythingAndASecondStartChangesNothing) {
  {
    // The inner scope closes the manager and the capture before the second start, whose own
    // capture then holds no line of the first.
    LogCapture log;
    auto m = HistoryManager::create(dir.path);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "recordings"));
    EXPECT_TRUE(log.has("INFO Database migrated from version 0 to 4"));
  }
  EXPECT_EQ(sql("PRAGMA user_version;"), "4");
  EXPECT_EQ(columns(), kAllColumns);
  LogCapture log;
  ASSERT_TRUE(HistoryManager::create(dir.path).ok());
  EXPECT_TRUE(log.has("DEBUG Database already at latest version 4"));
  EXPECT_EQ(sql("PRAGMA user_version;"), "4");
}

// A database with user_version 0 and a _sqlx_migrations table takes its starting version from the
// successful rows there. With rows (1, 1), (2, 1), (3, 0) that is 2, because 3 did not succeed,
// and the log must name 2 to 4. An empty tracking table counts as version 0.
TEST_F(HistoryStartup, EarlierMigrationTrackingIsTakenOver) {
  struct Case {
    const char* name;
    const char* setup;
    const char* migrated;  // the expected log line
  };
  // The table as version 2 leaves it, with one row whose text must survive the remaining steps.
  const char* schema_v2 =
      "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
      "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, transcription_text TEXT "
      "NOT NULL, post_processed_text TEXT); INSERT INTO transcription_history (file_name, timestamp, title, "
      "transcription_text) VALUES ('a.wav', 1, 't', 'kept');";
  const std::string tracking = "CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, success BOOLEAN NOT NULL);";
  const std::vector<Case> cases{
      {"versions 1 and 2 recorded", "INSERT INTO _sqlx_migrations VALUES (1, 1), (2, 1), (3, 0);",
       "INFO Database migrated from version 2 to 4"},
      {"no successful row", "", "INFO Database migrated from version 0 to 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's folder, so the database of the previous one has to go first.
    std::filesystem::remove(db());
    // Without a successful row the old table would make step 2 fail: start from the bare table.
    sql(tracking + (std::string(c.setup).empty() ? "" : std::string(schema_v2) + c.setup));
    LogCapture log;
    auto m = HistoryManager::create(dir.path);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_TRUE(log.has(c.migrated));
    EXPECT_EQ(sql("PRAGMA user_version;"), "4");
    EXPECT_EQ(columns(), kAllColumns);
    // Taking over the tracking only reads it: the three rows, or none, are still there afterwards.
    EXPECT_EQ(sql("SELECT count(*) FROM _sqlx_migrations;"), std::string(c.setup).empty() ? "0" : "3");
    if (!std::string(c.setup).empty()) EXPECT_EQ(sql("SELECT transcription_text FROM transcription_history;"), "kept");
  }
}

// The tracking table claims version 3 while user_version says 1, and the table really is at 1.
// Were the tracking believed, post_processed_text would not be added and the column list would
// differ.
TEST_F(HistoryStartup, TrackingIsIgnoredOnceUserVersionIsSet) {
  sql("CREATE TABLE _sqlx_migrations (version BIGINT, success BOOLEAN); INSERT INTO _sqlx_migrations VALUES (3, 1);"
      "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
      "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, transcription_text TEXT "
      "NOT NULL); PRAGMA user_version = 1;");
  ASSERT_TRUE(HistoryManager::create(dir.path).ok());
  EXPECT_EQ(sql("PRAGMA user_version;"), "4");
  EXPECT_EQ(columns(), kAllColumns);
}

// Reads the whole file without newline translation; a file that cannot be opened gives an empty
// string.
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A history of 300 entries (about 80 pages of 4 KiB), closed cleanly.
constexpr const char* kFullHistory =
    "PRAGMA page_size = 4096; CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name "
    "TEXT NOT NULL, timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, "
    "transcription_text TEXT NOT NULL, post_processed_text TEXT, post_process_prompt TEXT, post_process_requested "
    "BOOLEAN NOT NULL DEFAULT 0); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
    "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) SELECT 'kelvo-' || i || "
    "'.wav', i, 'Recording', printf('%.1000c', 'x') FROM n; PRAGMA user_version = 4;";

// Every case spoils history.db in its own way and then expects the same: the start succeeds, the
// old entry is renamed and not deleted, a new history is built from the recordings, and the next
// start has nothing to report.
TEST_F(HistoryStartup, ADamagedDatabaseIsMovedAsideAndANewHistoryStarts) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(HistoryFolder&)> damage;
    // False for the folder, the FIFO and the links, which have no bytes to compare; opening a FIFO
    // for reading would also block until a writer came.
    bool file = true;  // a regular file whose bytes the kept copy must hold
  };
  // Returns the damage function for one share. The share is captured by value because the function
  // runs long after this call has returned.
  auto truncated = [](double share) {
    return [share](HistoryFolder& t) {
      t.sql(kFullHistory);
      // The size is rounded down to whole bytes: 409600 bytes at 0.50 leave 204800. The texts
      // alone take 300000 bytes, so even 5 % keeps the file header, and the damage shows only in
      // the missing pages.
      fs::resize_file(t.db(), static_cast<uintmax_t>(static_cast<double>(fs::file_size(t.db())) * share));
    };
  };
  const std::vector<Case> cases{
      {"truncated to 5 %", truncated(0.05)},
      {"truncated to 50 %", truncated(0.50)},
      {"truncated to 95 %", truncated(0.95)},
      {"garbage, with a journal and a shared-memory file beside it",
       [](HistoryFolder& t) {
         std::ofstream(t.db(), std::ios::binary) << std::string(20000, '\x5a');
         // SQLite looks for these names beside history.db, so files left here would be taken for
         // the new database's own; they must move together with the damaged one.
         std::ofstream(t.db() + "-wal", std::ios::binary) << "wal of another file";
         std::ofstream(t.db() + "-shm", std::ios::binary) << "shm";
       }},
      {"user_version -1", [](HistoryFolder& t) { t.sql(std::string(kFullHistory) + " PRAGMA user_version = -1;"); }},
      {"pages damaged behind a good header",
       [](HistoryFolder& t) {
         t.sql(kFullHistory);
         // Opened for reading and writing, since opening for output alone would empty the file.
         std::fstream f(t.db(), std::ios::in | std::ios::out | std::ios::binary);
         // Offset 12288 is the start of page 4, so pages 4 to 23 are overwritten. The header,
         // schema and user_version on page 1 stay readable, and looking at the version alone would
         // not find this damage.
         f.seekp(4096 * 3);
         f << std::string(4096 * 20, '\xee');
       }},
      {"a schema that does not match its version",
       [](HistoryFolder& t) {
         // Version 2 comes before post_process_prompt, but the column is already there, so the
         // step that adds it cannot succeed.
         t.sql("CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
               "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, transcription_text "
               "TEXT NOT NULL, post_processed_text TEXT, post_process_prompt TEXT); PRAGMA user_version = 2;");
       }},
      {"the latest version without the history table",
       [](HistoryFolder& t) { t.sql("CREATE TABLE other (x); PRAGMA user_version = 4;"); }},
      {"a folder", [](HistoryFolder& t) { fs::create_directory(t.db()); }, false},
      {"a FIFO", [](HistoryFolder& t) { ASSERT_EQ(::mkfifo(t.db().c_str(), 0600), 0); }, false},
      {"a link loop", [](HistoryFolder& t) { fs::create_symlink("history.db", t.db()); }, false},
      {"a link to nothing", [](HistoryFolder& t) { fs::create_symlink("gone.db", t.db()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for this case alone. It is declared before the managers below, so they are closed
    // before it goes.
    HistoryFolder t;
    fs::create_directories(t.dir.path / "recordings");
    std::ofstream(t.dir.path / "recordings" / "kelvo-1000.wav") << "RIFF one";
    std::ofstream(t.dir.path / "recordings" / "kelvo-2000.wav") << "RIFF two";
    c.damage(t);
    // A failed ASSERT in the damage function returns only from that function; this ends the test
    // as well.
    if (testing::Test::HasFatalFailure()) return;
    // Read before the start, which moves the file away from this path.
    const std::string before = c.file ? read_bytes(t.db()) : "";
    LogCapture log;
    auto m = HistoryManager::create(t.dir.path);
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_TRUE((*m)->start_notice().has_value());
    EXPECT_EQ((*m)->start_notice()->kind, HistoryStartNotice::Kind::MovedAside);
    const fs::path kept = (*m)->start_notice()->kept_as;
    EXPECT_EQ(kept.parent_path(), t.dir.path);
    // rfind with position 0 tests for a prefix; the rest of the name varies.
    EXPECT_EQ(kept.filename().string().rfind("history.db.corrupt-", 0), 0u) << kept;
    // symlink_status looks at the link itself. Following it would report a link to nothing as
    // missing and fail on the loop.
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept)));
    if (c.file) {
      EXPECT_EQ(read_bytes(kept), before) << "the kept file is not the damaged one";
    }
    // Selects the case by a word in its name, so renaming that case would skip these checks.
    if (std::string(c.name).find("journal") != std::string::npos) {
      EXPECT_EQ(read_bytes(kept.string() + "-wal"), "wal of another file");
      EXPECT_TRUE(fs::exists(kept.string() + "-shm"));
      // The new database keeps a log of its own, never the foreign one.
      EXPECT_TRUE(!fs::exists(t.db() + "-wal") || read_bytes(t.db() + "-wal") != "wal of another file")
          << "a foreign journal stayed beside the new database";
    }
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [](const std::string& l) { return l.rfind("WARN The history database could not be used", 0) == 0; }),
              1);

    // The new history holds the recordings, and takes new dictations.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.db())));
    EXPECT_EQ(t.sql("PRAGMA user_version;"), "4");
    // Rows print as name, 1 for a positive timestamp, and text. The text is empty because only the
    // audio file is left to build the entry from.
    EXPECT_EQ(t.sql("SELECT group_concat(file_name || ':' || (timestamp > 0) || ':' || transcription_text) FROM "
                    "transcription_history;"),
              "kelvo-1000.wav:1:,kelvo-2000.wav:1:");
    ASSERT_TRUE((*m)->save_transcription("kelvo-3000.wav", "new words", false, std::nullopt, std::nullopt).ok());

    // A later start finds a sound history: nothing to tell, every recording stays.
    LogCapture later;
    // The first manager is still open here. The count below is 3: two rows from recordings plus
    // the saved one, which has no audio file in the folder and keeps its row.
    auto again = HistoryManager::create(t.dir.path);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE((*again)->start_notice().has_value());
    EXPECT_TRUE(fs::exists(t.dir.path / "recordings" / "kelvo-1000.wav"));
    EXPECT_TRUE(fs::exists(t.dir.path / "recordings" / "kelvo-2000.wav"));
    EXPECT_EQ(t.sql("SELECT count(*) FROM transcription_history;"), "3");
    for (const auto& l : later.lines) EXPECT_EQ(l.rfind("WARN", 0), std::string::npos) << l;
  }
}

// Here the damage comes after a good start, so save_transcription has to notice it, replace the
// database and still store the entry.
TEST_F(HistoryStartup, ADatabaseDamagedWhileRunningTakesTheNextDictationIntoANewOne) {
  namespace fs = std::filesystem;
  sql(kFullHistory);
  auto m = HistoryManager::create(dir.path);
  ASSERT_TRUE(m.ok()) << m.error();
  // Written after the start, so no row names these files until the history is rebuilt.
  std::ofstream(dir.path / "recordings" / "kelvo-1000.wav") << "RIFF earlier";
  std::ofstream(dir.path / "recordings" / "kelvo-2000.wav") << "RIFF the dictation being saved";
  {
    // The table's root page and the pages after it, behind an intact first page.
    std::fstream f(db(), std::ios::in | std::ios::out | std::ios::binary);
    // Offset 4096 is the start of page 2, so pages 2 to 21 are overwritten. The scope closes the
    // stream, which puts the bytes on disk before the next read.
    f.seekp(4096);
    f << std::string(4096 * 20, '\xee');
  }
  // Makes sure the open manager sees the damage; otherwise the save below could succeed without
  // any replacement.
  ASSERT_FALSE((*m)->get_history_entries(std::nullopt, 5).ok()) << "the fixture is not damaged";
  LogCapture log;
  auto e = (*m)->save_transcription("kelvo-2000.wav", "kept words", false, std::nullopt, std::nullopt);
  ASSERT_TRUE(e.ok()) << e.error();
  // kelvo-2000.wav is both a file in the folder and the entry being saved, and must give one row
  // with its text, not a second empty one. The 300 old entries are only in the database set aside.
  EXPECT_EQ(sql("SELECT group_concat(file_name || ':' || transcription_text) FROM transcription_history;"),
            "kelvo-1000.wav:,kelvo-2000.wav:kept words");
  // One database kept aside, its write-ahead log and index beside it.
  std::set<std::string> kept;
  for (const auto& f : fs::directory_iterator(dir.path)) {
    const std::string name = f.path().filename().string();
    if (name.rfind("history.db.corrupt-", 0) == 0) kept.insert(name);
  }
  ASSERT_FALSE(kept.empty());
  // The set is sorted and the bare name is a prefix of the other two, so it comes first. Comparing
  // with exactly three names also rules out a second database set aside.
  const std::string aside = *kept.begin();
  EXPECT_EQ(kept, (std::set<std::string>{aside, aside + "-shm", aside + "-wal"}));
  EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& l) {
    return l.rfind("WARN The history database could not be used (database disk image is malformed)", 0) == 0;
  }));
}

TEST_F(HistoryStartup, ANewerDatabaseIsLeftAsItIsAndReadOnly) {
  namespace fs = std::filesystem;
  sql(std::string(kFullHistory) + " ALTER TABLE transcription_history ADD COLUMN later TEXT; PRAGMA user_version = 99;");
  fs::create_directories(dir.path / "recordings");
  // Neither importing nor deleting this file is allowed, as either would treat a database that may
  // not be changed as the full record.
  std::ofstream(dir.path / "recordings" / "kelvo-9999.wav") << "RIFF named by no row";
  const std::string before = read_bytes(db());
  // The second start must find what the first found, which shows that the first left no trace.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    LogCapture log;
    auto m = HistoryManager::create(dir.path);
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_TRUE((*m)->start_notice().has_value());
    EXPECT_EQ((*m)->start_notice()->kind, HistoryStartNotice::Kind::ReadOnly);
    EXPECT_EQ((*m)->start_notice()->version, 99);
    EXPECT_TRUE(log.has("WARN The history database has version 99, newer than this version supports (4); it is left "
                        "as it is and the history is read-only"));
    EXPECT_TRUE((*m)->read_only());

    auto page = (*m)->get_history_entries(std::nullopt, 10);
    ASSERT_TRUE(page.ok()) << page.error();
    // Of 300 rows the limit lets 10 through, newest first, so entry 300 leads. Reading works
    // despite the unknown extra column.
    EXPECT_EQ(page->entries.size(), 10u);
    EXPECT_EQ(page->entries[0].file_name, "kelvo-300.wav");
    auto saved = (*m)->save_transcription("kelvo-1.wav", "x", false, std::nullopt, std::nullopt);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), kHistoryReadOnlyError);
    EXPECT_EQ((*m)->toggle_saved(1).error(), kHistoryReadOnlyError);
    EXPECT_EQ((*m)->delete_entry(1).error(), kHistoryReadOnlyError);
    // Cleanup reports success instead of the read-only error; the checks after the loop show that
    // it removed nothing.
    EXPECT_TRUE((*m)->cleanup_old_entries().ok());
  }
  EXPECT_EQ(read_bytes(db()), before) << "the newer database was written";
  EXPECT_TRUE(fs::exists(dir.path / "recordings" / "kelvo-9999.wav"));
  for (const auto& e : fs::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().find("corrupt"), std::string::npos) << e.path();
}

TEST_F(HistoryStartup, AFailureOfTheMomentIsNoDamage) {
  // Another connection holds the write lock past the busy timeout: the start fails and the file
  // stays where it is.
  sql(kFullHistory);
  // One version below the latest, so the start has a step to write and runs into the lock.
  sql("PRAGMA user_version = 3;");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  auto m = HistoryManager::create(dir.path);
  // The lock is released before any check, because the sqlite3 tool below has to read the file.
  sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_FALSE(m.ok());
  EXPECT_EQ(sql("SELECT count(*) FROM transcription_history;"), "300");
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().find("corrupt"), std::string::npos) << e.path();
}

TEST_F(HistoryStartup, ASavedRecordingIsARowAndAnEvent) {
  std::vector<nlohmann::json> events;
  // Keeps only the history events, so the count below does not depend on other names.
  auto m = HistoryManager::create(dir.path, [&](const std::string& name, const nlohmann::json& payload) {
    if (name == "history-update-payload") events.push_back(payload);
  });
  ASSERT_TRUE(m.ok());
  auto e = (*m)->save_transcription("recovered-1.wav", "", false, std::nullopt, std::nullopt);
  ASSERT_TRUE(e.ok()) << e.error();
  // In SQL, joining with NULL makes the whole result NULL; ifnull keeps the row readable and shows
  // that no processed text was stored.
  EXPECT_EQ(sql("SELECT file_name || '|' || transcription_text || '|' || saved || '|' || post_process_requested || '|' "
                "|| ifnull(post_processed_text, 'null') FROM transcription_history;"),
            "recovered-1.wav||0|0|null");
  // The rest of the title depends on the current time, so only its fixed ten characters are
  // compared, the blank included.
  EXPECT_EQ(sql("SELECT substr(title, 1, 10) FROM transcription_history;"), "Recording ");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["action"], "added");
  EXPECT_EQ(events[0]["entry"]["id"], e->id);
}

TEST(RecordingTitle, UsesTheLocalTimeLayout) {
  // The title is in local time; a fixed zone gives the same text on every machine, and tzset makes
  // the C library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  // 15:07 on 5 March 2026: two blanks before the day and before the hour.
  EXPECT_EQ(recording_title(1772723220), "Recording March  5, 2026 -  3:07PM");
}

}  // namespace
}  // namespace tivok
