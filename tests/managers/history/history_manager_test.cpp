// The history database below the commands: saving with its event, the clean-up rules, the
// sweep of recordings without an entry, reads, and the application side table. Fixture rows are
// written with the sqlite3 tool.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "base/log.h"
#include "managers/history/entry_apps.h"
#include "managers/history/history_manager.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;

// Whole seconds since the epoch, the unit of the timestamp column and of the ages below; the
// fraction of a second is dropped.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Collects log lines as "LEVEL message" from construction to destruction, so a test creates it
// just before the step whose messages matter. The registered callback holds this, so the object
// must stay in place while it is registered.
struct LogCapture {
  std::vector<std::string> lines;
  int id;
  LogCapture() {
    id = fw::log::add_output([this](const fw::log::Record& r, const std::string&) {
      lines.push_back(std::string(fw::log::level_name(r.level)) + " " + std::string(r.message));
    });
  }
  // Runs before the members are destroyed, so the output is gone before lines is.
  ~LogCapture() { fw::log::remove_output(id); }
  // Looks for a line that starts with the prefix: rfind with position 0 tests index 0 alone, so
  // text further along a line does not match.
  bool has_prefix(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

class History : public testing::Test {
 protected:
  void SetUp() override { open(); }
  // Tests call this again for a restart on the same folder. The new manager is created before the
  // assignment lets go of the old one; a test that needs the old one closed first resets history
  // itself.
  void open() {
    // Events are kept as serialized text, so tests can compare key order too. The retention is
    // read through a callback, so assigning the member changes the rules without reopening.
    auto m = HistoryManager::create(
        dir.path, [this](const std::string& name, const nlohmann::ordered_json& p) { events.emplace_back(name, p.dump()); },
        [this] { return retention; });
    ASSERT_TRUE(m.ok()) << m.error();
    history = *m;
  }
  // Runs the statements in a separate sqlite3 process, hence over another connection that sees
  // committed data only. They sit inside double quotes in a shell command: SQL literals in single
  // quotes pass through, while a double quote needs its own escape. Error text is merged into the
  // output and shows up in the failure message.
  std::string sql(const std::string& statements) {
    auto r = test::run_command("sqlite3 '" + (dir.path / "history.db").string() + "' \"" + statements + "\" 2>&1");
    EXPECT_EQ(r.exit_code, 0) << statements << ": " << r.output;
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
  }
  // An unsaved (or saved) row with its recording, `age` seconds old.
  void add(const std::string& name, int64_t age, bool saved = false, bool with_file = true) {
    sql("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) VALUES ('" + name +
        "', " + std::to_string(now() - age) + ", " + (saved ? "1" : "0") + ", 'Recording', 'text of " + name + "');");
    if (with_file) std::ofstream(history->recordings_dir() / name) << "RIFF";
  }
  // The inner SELECT hands the rows to group_concat in id order. An empty table gives an empty
  // string.
  std::string names() { return sql("SELECT group_concat(file_name, ',') FROM (SELECT file_name FROM transcription_history ORDER BY id);"); }
  // A set, because directory iteration has no defined order.
  std::set<std::string> files() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(history->recordings_dir())) out.insert(e.path().filename().string());
    return out;
  }

  // Declared first and so destroyed last: the folder object outlives the manager whose database
  // lies in it.
  test::TempDir dir;
  HistoryRetention retention;
  std::shared_ptr<HistoryManager> history;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(History, SavingStoresTheRowAndAnnouncesItWithKeysInOrder) {
  auto e = history->save_transcription("kelvo-7.wav", "Hello there", true, std::string("Hello there."),
                                       std::string("Fix ${output}"));
  ASSERT_TRUE(e.ok()) << e.error();
  // Read back through the tool, so this checks what was committed. The title is cut to its first
  // ten characters because the rest depends on the time of the save.
  EXPECT_EQ(sql("SELECT file_name || '|' || transcription_text || '|' || saved || '|' || post_processed_text || '|' || "
                "post_process_prompt || '|' || post_process_requested || '|' || substr(title, 1, 10) FROM "
                "transcription_history;"),
            "kelvo-7.wav|Hello there|0|Hello there.|Fix ${output}|1|Recording ");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "history-update-payload");
  // Compared as one string, so key order and value types count. Doubled braces are fmt escapes:
  // ${{output}} comes out as ${output}.
  EXPECT_EQ(events[0].second,
            fmt::format(R"({{"action":"added","entry":{{"id":{},"file_name":"kelvo-7.wav","timestamp":{},"saved":false,)"
                        R"("title":"{}","transcription_text":"Hello there","post_processed_text":"Hello there.",)"
                        R"("post_process_prompt":"Fix ${{output}}","post_process_requested":true}}}})",
                        e->id, e->timestamp, recording_title(e->timestamp)));
  EXPECT_LE(std::abs(e->timestamp - now()), 2);
  // Ids are never reused, also after the newest row is deleted.
  ASSERT_TRUE(history->delete_entry(e->id).ok());
  // The table is empty at this point, and a plain rowid would start at 1 again. Getting e->id + 1
  // shows that the highest id handed out is remembered.
  EXPECT_EQ(history->save_transcription("kelvo-8.wav", "", false, std::nullopt, std::nullopt)->id, e->id + 1);
}

TEST_F(History, CleanUpKeepsWhatLimitAndPeriodAllow) {
  struct Case {
    const char* name;
    RecordingRetentionPeriod period;
    // Decides only under PreserveLimit. The other cases set 0 or 1 to show it is ignored: Never
    // with limit 1 still keeps four unsaved rows.
    uint64_t limit;
    std::vector<int64_t> ages;  // one unsaved entry each, "a" .. in order
    const char* left;           // the file names left, in id order, after the saved one "s"
  };
  constexpr int64_t kDay = 86400;
  // The day cases sit on both sides of the cut. Three days are 259200 seconds: an age of 259200
  // stays and 259201 goes. Three months count as 90 days.
  const std::vector<Case> cases{
      {"never keeps everything", RecordingRetentionPeriod::Never, 1, {1, 2, 3 * kDay, 100 * kDay}, "s,a,b,c,d"},
      {"limit 2 drops the oldest unsaved", RecordingRetentionPeriod::PreserveLimit, 2, {30, 20, 10}, "s,b,c"},
      {"limit 0 drops every unsaved", RecordingRetentionPeriod::PreserveLimit, 0, {30, 20, 10}, "s"},
      {"3 days: strictly older goes", RecordingRetentionPeriod::Days3, 0, {3 * kDay, 3 * kDay + 1, 5}, "s,a,c"},
      {"2 weeks", RecordingRetentionPeriod::Weeks2, 0, {14 * kDay - 5, 14 * kDay + 1}, "s,a"},
      {"3 months", RecordingRetentionPeriod::Months3, 1, {90 * kDay - 5, 90 * kDay + 1, 91 * kDay}, "s,a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The boundary rows are exact only when the clean-up runs in the second they were written in:
    // the rows go in with one statement at the start of a second, and a slow attempt is repeated.
    for (int attempt = 0;; ++attempt) {
      for (const auto& f : files()) fs::remove(history->recordings_dir() / f);
      // The saved row goes in first, so it has the lowest id and leads names(). At 1000 days it is
      // older than every period and still has to survive.
      std::vector<std::pair<std::string, int64_t>> rows{{"s", 1000 * kDay}};
      char name = 'a';
      for (int64_t age : c.ages) rows.emplace_back(std::string(1, name++), age);
      // Files are written before the timed second starts, which leaves just the SQL and the
      // clean-up to fit into it.
      for (const auto& row : rows) std::ofstream(history->recordings_dir() / row.first) << "RIFF";
      const int64_t before = now();
      while (now() == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const int64_t start = now();
      // Clearing and filling share one call because each call starts a process, which takes time
      // out of the second.
      std::string statements = "DELETE FROM transcription_history;";
      for (const auto& [file, age] : rows)
        statements += "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) "
                      "VALUES ('" + file + "', " + std::to_string(start - age) + ", " + (file == "s" ? "1" : "0") +
                      ", 'Recording', 'text of " + file + "');";
      sql(statements);
      retention = {c.limit, c.period};
      ASSERT_TRUE(history->cleanup_old_entries().ok());
      // If the second has not changed, the clean-up used the same now as the rows. One second
      // later, a row aged exactly three days would count as 259201 seconds old and be dropped.
      // After attempt 50 the result is judged as it stands.
      if (now() == start || attempt == 50) break;
    }
    EXPECT_EQ(names(), c.left);
    std::string left_files;
    for (const auto& f : files()) left_files += (left_files.empty() ? "" : ",") + f;
    std::string expected(c.left);
    std::set<std::string> sorted;
    // Names are single letters, so they sit at every second index: "s,a,c" gives positions 0, 2
    // and 4. The set sorts them to a, c, s, the order in which files() lists them.
    for (size_t at = 0; at <= expected.size(); at += 2) sorted.insert(expected.substr(at, 1));
    std::string sorted_text;
    for (const auto& f : sorted) sorted_text += (sorted_text.empty() ? "" : ",") + f;
    EXPECT_EQ(left_files, sorted_text) << "recordings must go with their rows and only with them";
  }
}

TEST_F(History, CleanUpDeletesRowsWhoseRecordingIsGoneWithoutCountingThem) {
  add("a", 30, false, /*with_file=*/false);
  add("b", 20);
  add("c", 10);
  // With limit 1, c is kept as the newest and b is over the limit; a goes because its file is
  // missing.
  retention = {1, RecordingRetentionPeriod::PreserveLimit};
  LogCapture log;
  ASSERT_TRUE(history->cleanup_old_entries().ok());
  EXPECT_EQ(names(), "c");
  // Two rows are deleted but the message says 1: only b counts.
  EXPECT_TRUE(log.has_prefix("DEBUG Cleaned up 1 old history entries by count"));
  EXPECT_FALSE(log.has_prefix("ERROR"));
}

TEST_F(History, AFailingCleanUpDeletesNothingAndTheSaveStillCounts) {
  // Rows that refuse deletion: the clean-up is all or nothing, files follow committed rows only.
  add("a", 30);
  add("b", 20);
  add("c", 10);
  // Limit 0 makes all three rows due, but the trigger aborts on b alone. That a and c remain as
  // well shows the whole deletion was rolled back.
  sql("CREATE TRIGGER keep BEFORE DELETE ON transcription_history WHEN old.file_name = 'b' BEGIN "
      "SELECT RAISE(ABORT, 'rows are kept'); END;");
  retention = {0, RecordingRetentionPeriod::PreserveLimit};
  auto r = history->cleanup_old_entries();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "rows are kept");
  EXPECT_EQ(names(), "a,b,c");
  EXPECT_EQ(files(), (std::set<std::string>{"a", "b", "c"}));

  LogCapture log;
  // The save runs the clean-up itself, and the trigger makes it fail again. The error goes to the
  // log instead of the result, and the new row stays although limit 0 covers it too.
  auto e = history->save_transcription("kelvo-1.wav", "stored", false, std::nullopt, std::nullopt);
  ASSERT_TRUE(e.ok()) << "the row is stored, so the save happened: " << e.error();
  EXPECT_EQ(names(), "a,b,c,kelvo-1.wav");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].second.find(R"("action":"added")"), std::string::npos);
  EXPECT_TRUE(log.has_prefix("ERROR History clean-up after saving entry"));
}

TEST_F(History, TheNextStartKeepsRecordingsThatNoEntryNames) {
  // A user's audio goes only with its entry: files the history does not name stay.
  add("kelvo-2.wav", 5);
  for (const char* f : {"kelvo-1.wav", "recovered-3.wav", "notes.txt", "kelvo-4.wav.tmp"})
    std::ofstream(history->recordings_dir() / f) << "x";
  // A second manager on the same folder stands for the next start.
  open();
  EXPECT_EQ(files(),
            (std::set<std::string>{"kelvo-1.wav", "kelvo-2.wav", "recovered-3.wav", "notes.txt", "kelvo-4.wav.tmp"}));
  EXPECT_EQ(names(), "kelvo-2.wav");
}

TEST_F(History, StoredNamesThatLeaveTheRecordingsFolderTouchNoFile) {
  // Rows whose file name is a path: deleting one (by the command or by the clean-up) deletes the
  // row and no file anywhere.
  const fs::path victim = dir.path / "victim.txt";
  const fs::path outside = dir.path / "outside";
  fs::create_directories(outside);
  // The last name has an explicit length so that its embedded NUL is kept: 11 characters, the NUL,
  // then 13 more make 25. This local also hides the fixture's names(), so the rows are counted
  // with a query below.
  const std::vector<std::string> names{"../victim.txt", "..", ".", victim.string(), "sub/../../victim.txt",
                                       "../outside", std::string("kelvo-1.wav\0../victim.txt", 25)};
  for (bool by_cleanup : {false, true}) {
    SCOPED_TRACE(by_cleanup ? "clean-up" : "delete");
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      std::ofstream(victim) << "keep me";
      // This is what the NUL name becomes when cut at the NUL, so the file would vanish if the
      // name were truncated on its way to the file system.
      std::ofstream(history->recordings_dir() / "kelvo-1.wav") << "RIFF";
      auto e = history->save_transcription(name, "text", false, std::nullopt, std::nullopt);
      ASSERT_TRUE(e.ok()) << e.error();
      if (by_cleanup) {
        retention = {0, RecordingRetentionPeriod::PreserveLimit};
        ASSERT_TRUE(history->cleanup_old_entries().ok());
        // Saving also cleans up, so limit 0 must not stay in force: the next entry has to last
        // until its own deletion.
        retention = {};
      } else {
        ASSERT_TRUE(history->delete_entry(e->id).ok());
      }
      EXPECT_EQ(sql("SELECT count(*) FROM transcription_history;"), "0");
      EXPECT_TRUE(fs::exists(victim));
      EXPECT_TRUE(fs::is_directory(outside));
      EXPECT_TRUE(fs::is_directory(history->recordings_dir()));
      EXPECT_TRUE(fs::exists(history->recordings_dir() / "kelvo-1.wav"));
    }
  }
}

TEST_F(History, LatestEntryPassesOverEmptyTexts) {
  EXPECT_FALSE(history->get_latest_entry()->has_value());
  // Ids follow insertion order, so a to d get 1 to 4. The newest row, d, has an empty text and is
  // passed over.
  sql("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES "
      "('a', 10, 't', ''), ('b', 20, 't', 'text'), ('c', 30, 't', '  '), ('d', 40, 't', '');");
  auto latest = history->get_latest_entry();
  ASSERT_TRUE(latest.ok() && latest->has_value());
  EXPECT_EQ((*latest)->file_name, "c") << "blanks are a text";
  sql("DELETE FROM transcription_history WHERE file_name IN ('b', 'c');");
  EXPECT_FALSE(history->get_latest_entry()->has_value());
  // Lookup by id does not skip empty texts: 4 is d, while 2 is the deleted b.
  EXPECT_TRUE(history->get_entry_by_id(4)->has_value());
  EXPECT_FALSE(history->get_entry_by_id(2)->has_value());
  // Any stored value but 0 reads as true.
  sql("UPDATE transcription_history SET saved = 7, post_process_requested = 2 WHERE id = 4;");
  auto e = history->get_entry_by_id(4);
  EXPECT_TRUE((*e)->saved);
  EXPECT_TRUE((*e)->post_process_requested);
}

TEST_F(History, EntryApplicationsAreKeptPerEntry) {
  record_entry_app(dir.path, 1, "Mail");
  record_entry_app(dir.path, 1, "Notes");
  record_entry_app(dir.path, 3, "Terminal");
  // Results follow the requested order and repeat for a repeated id. Id 2 has no application and
  // is left out, and the later "Notes" has replaced "Mail". None of these ids needs a history row.
  EXPECT_EQ(get_entry_apps(dir.path, {3, 1, 2, 1}),
            (std::vector<std::pair<int64_t, std::string>>{{3, "Terminal"}, {1, "Notes"}, {1, "Notes"}}));
  EXPECT_TRUE(get_entry_apps(dir.path / "missing", {1}).empty());
}

TEST_F(History, EarlierTrackingAtTheLatestVersionRunsNoStep) {
  // Closes the database before its file is removed, so the tool creates a new one at that path.
  history.reset();
  fs::remove(dir.path / "history.db");
  sql("CREATE TABLE _sqlx_migrations (version BIGINT PRIMARY KEY, success BOOLEAN NOT NULL);"
      "INSERT INTO _sqlx_migrations VALUES (1, 1), (2, 1), (3, 1), (4, 1);"
      "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
      "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, transcription_text TEXT "
      "NOT NULL, post_processed_text TEXT, post_process_prompt TEXT, post_process_requested BOOLEAN NOT NULL "
      "DEFAULT 0);");
  LogCapture log;
  open();
  EXPECT_EQ(sql("PRAGMA user_version;"), "4");
  EXPECT_TRUE(log.has_prefix("INFO Migration tracking converted: user_version set to 4"));
  // The three backslashes leave \" for the shell, which passes a plain quote to SQLite; notnull is
  // a keyword there and must be quoted as a column name. A dash stands for no default.
  EXPECT_EQ(sql("SELECT group_concat(name || ':' || type || ':' || \\\"notnull\\\" || ':' || ifnull(dflt_value, '-'), ',') "
                "FROM pragma_table_info('transcription_history');"),
            "id:INTEGER:0:-,file_name:TEXT:1:-,timestamp:INTEGER:1:-,saved:BOOLEAN:1:0,title:TEXT:1:-,"
            "transcription_text:TEXT:1:-,post_processed_text:TEXT:0:-,post_process_prompt:TEXT:0:-,"
            "post_process_requested:BOOLEAN:1:0");
}

// A save appends to the write-ahead log and leaves the database file as it was (no sync of it on
// the way to the paste); the log is folded in when the history closes, and nothing is lost.
TEST_F(History, SavesGoToTheWriteAheadLogAndSurviveTheClose) {
  EXPECT_EQ(sql("PRAGMA journal_mode;"), "wal");
  const fs::path db = dir.path / "history.db";
  const fs::path wal = dir.path / "history.db-wal";
  ASSERT_TRUE(history->save_transcription("kelvo-1.wav", "first", false, std::nullopt, std::nullopt).ok());
  // The baseline is taken after a first save, with the manager still open.
  const auto size_before = fs::file_size(db);
  const auto written_before = fs::last_write_time(db);
  for (int i = 2; i <= 6; ++i)
    ASSERT_TRUE(history->save_transcription("kelvo-" + std::to_string(i) + ".wav", "more", false, std::nullopt,
                                            std::nullopt).ok());
  EXPECT_EQ(fs::file_size(db), size_before);
  EXPECT_EQ(fs::last_write_time(db), written_before);
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_GT(fs::file_size(wal), 0u);
  EXPECT_EQ(sql("SELECT count(*) FROM transcription_history;"), "6");  // another connection sees them

  // Drops the last reference and so closes the manager's connection. SQLite folds the log in when
  // the last connection closes, and the check accepts a log that is gone or empty.
  history.reset();
  EXPECT_FALSE(fs::exists(wal) && fs::file_size(wal) > 0) << "the log was not folded in at the close";
  EXPECT_EQ(sql("SELECT group_concat(transcription_text, ',') FROM transcription_history;"), "first,more,more,more,more,more");
}

TEST_F(History, AWriterHoldingTheLockIsWaitedForUpToFiveSeconds) {
  // A second connection holds the write lock until the save has given up.
  auto db = sql::Db::open(history->database_path());
  ASSERT_TRUE(db.ok());
  // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write.
  ASSERT_TRUE(db->exec("BEGIN IMMEDIATE;").ok());
  const auto start = std::chrono::steady_clock::now();
  auto r = history->save_transcription("kelvo-1.wav", "x", false, std::nullopt, std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "database is locked");
  // Leaves 100 ms of slack below the five seconds.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  ASSERT_TRUE(db->exec("COMMIT;").ok());
  // Released while the save waits: it goes through.
  ASSERT_TRUE(db->exec("BEGIN IMMEDIATE;").ok());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // lets the save meet the lock
    (void)db->exec("COMMIT;");
  });
  auto ok = history->save_transcription("kelvo-2.wav", "y", false, std::nullopt, std::nullopt);
  // The thread uses db by reference, so it must end before db goes out of scope.
  release.join();
  EXPECT_TRUE(ok.ok()) << ok.error();
}

}  // namespace
}  // namespace tivok
