// The history database at start-up: creation, the earlier migration tracking, the steps to
// user_version 4, and the refusals that leave a database untouched. Fixtures are made with the
// sqlite3 tool.
#include <gtest/gtest.h>

#include <fstream>

#include "base/log.h"
#include "managers/history/history_manager.h"
#include "temp_dir.h"

namespace tivok {
namespace {

using startup_test::sh;
using startup_test::TempDir;

struct LogCapture {
  std::vector<std::string> lines;
  int id;
  LogCapture() {
    id = fw::log::add_output([this](const fw::log::Record& r, const std::string&) {
      lines.push_back(std::string(fw::log::level_name(r.level)) + " " + std::string(r.message));
    });
  }
  ~LogCapture() { fw::log::remove_output(id); }
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

class HistoryStartup : public testing::Test {
 protected:
  std::string db() const { return (dir.path / "history.db").string(); }
  std::string sql(const std::string& statements) {
    auto [rc, out] = sh("sqlite3 '" + db() + "' \"" + statements + "\"");
    EXPECT_EQ(rc, 0) << statements;
    return out;
  }
  std::string columns() { return sql("SELECT group_concat(name, ',') FROM pragma_table_info('transcription_history');"); }
  TempDir dir;
};

constexpr const char* kAllColumns =
    "id,file_name,timestamp,saved,title,transcription_text,post_processed_text,post_process_prompt,"
    "post_process_requested";

TEST_F(HistoryStartup, FirstStartCreatesEverythingAndASecondStartChangesNothing) {
  {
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

TEST_F(HistoryStartup, EarlierMigrationTrackingIsTakenOver) {
  struct Case {
    const char* name;
    const char* setup;
    const char* migrated;  // the expected log line
  };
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
    std::filesystem::remove(db());
    // Without a successful row the old table would make step 2 fail: start from the bare table.
    sql(tracking + (std::string(c.setup).empty() ? "" : std::string(schema_v2) + c.setup));
    LogCapture log;
    auto m = HistoryManager::create(dir.path);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_TRUE(log.has(c.migrated));
    EXPECT_EQ(sql("PRAGMA user_version;"), "4");
    EXPECT_EQ(columns(), kAllColumns);
    EXPECT_EQ(sql("SELECT count(*) FROM _sqlx_migrations;"), std::string(c.setup).empty() ? "0" : "3");
    if (!std::string(c.setup).empty()) EXPECT_EQ(sql("SELECT transcription_text FROM transcription_history;"), "kept");
  }
}

TEST_F(HistoryStartup, TrackingIsIgnoredOnceUserVersionIsSet) {
  sql("CREATE TABLE _sqlx_migrations (version BIGINT, success BOOLEAN); INSERT INTO _sqlx_migrations VALUES (3, 1);"
      "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
      "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, transcription_text TEXT "
      "NOT NULL); PRAGMA user_version = 1;");
  ASSERT_TRUE(HistoryManager::create(dir.path).ok());
  EXPECT_EQ(sql("PRAGMA user_version;"), "4");
  EXPECT_EQ(columns(), kAllColumns);
}

TEST_F(HistoryStartup, NewerOrBrokenDatabasesAreRefusedWithoutAChange) {
  // A newer database, and one whose step 3 fails (the column exists already): nothing is applied.
  struct Case {
    const char* name;
    const char* setup;
    const char* version_after;
  };
  const std::vector<Case> cases{
      {"newer", "CREATE TABLE t (x); PRAGMA user_version = 5;", "5"},
      {"step 3 fails",
       "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
       "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, transcription_text TEXT "
       "NOT NULL, post_processed_text TEXT, post_process_prompt TEXT); PRAGMA user_version = 2;",
       "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db());
    sql(c.setup);
    const std::string before = sh("sha256sum '" + db() + "'").second;
    const std::string schema = sql(".schema");
    auto m = HistoryManager::create(dir.path);
    EXPECT_FALSE(m.ok());
    EXPECT_EQ(sql("PRAGMA user_version;"), c.version_after);
    EXPECT_EQ(sql(".schema"), schema);
    if (std::string(c.name) == "newer") {
      EXPECT_EQ(sh("sha256sum '" + db() + "'").second, before) << "the newer database was written";
    }
  }
}

TEST_F(HistoryStartup, ASavedRecordingIsARowAndAnEvent) {
  std::vector<nlohmann::json> events;
  auto m = HistoryManager::create(dir.path, [&](const std::string& name, const nlohmann::json& payload) {
    if (name == "history-update-payload") events.push_back(payload);
  });
  ASSERT_TRUE(m.ok());
  auto e = (*m)->save_transcription("recovered-1.wav", "", false, std::nullopt, std::nullopt);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(sql("SELECT file_name || '|' || transcription_text || '|' || saved || '|' || post_process_requested || '|' "
                "|| ifnull(post_processed_text, 'null') FROM transcription_history;"),
            "recovered-1.wav||0|0|null");
  EXPECT_EQ(sql("SELECT substr(title, 1, 10) FROM transcription_history;"), "Recording ");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["action"], "added");
  EXPECT_EQ(events[0]["entry"]["id"], e->id);
}

TEST(RecordingTitle, UsesTheLocalTimeLayout) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 15:07 on 5 March 2026: two blanks before the day and before the hour.
  EXPECT_EQ(recording_title(1772723220), "Recording March  5, 2026 -  3:07PM");
}

}  // namespace
}  // namespace tivok
