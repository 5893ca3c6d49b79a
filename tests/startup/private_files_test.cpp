// The data folder's private files under the usual umask 022: the history database and its
// companions, recordings, memo copies (the WAV writer), the dictation journal and what its
// recovery makes of it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <vector>

#include "audio_toolkit/audio/recording_journal.h"
#include "audio_toolkit/audio/utils.h"
#include "managers/history/history_manager.h"
#include "temp_dir.h"
#include "tivok/recovery.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;
using startup_test::sh;
using startup_test::TempDir;

// Produces each kind of private file through the code that normally writes it, then checks that
// the file on disk carries exactly mode 0600. The fixture pins the umask and gives every test a
// fresh folder; one test drives the SQLite history database, the other runs a table of writers
// that each return the path to check. The mask 07777 drops the file type bits from st_mode, so the
// result compares directly with 0600. When stat fails, the zeroed struct yields 0, which fails
// that comparison too.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class PrivateFiles : public testing::Test {
 protected:
  // Under umask 022 a file created with the common 0666 comes out as 0644, so a result of 0600 has
  // to come from the writing code. The umask belongs to the whole process, hence the restore in
  // TearDown.
  void SetUp() override { saved_umask_ = ::umask(022); }
  void TearDown() override { ::umask(saved_umask_); }
  TempDir dir;
  mode_t saved_umask_ = 0;
};

TEST_F(PrivateFiles, TheHistoryDatabaseAndItsCompanionsAreOwnerOnly) {
  const fs::path db = dir.path / "history.db";
  {
    auto m = HistoryManager::create(dir.path);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(mode_of(db), 0600u);
  }
  // In write-ahead mode, with another connection open so that the companions stay after a save.
  ASSERT_EQ(sh("sqlite3 '" + db.string() + "' 'PRAGMA journal_mode = WAL;'").first, 0);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
  // sqlite3_open does not read the file yet; this query makes the connection really use the
  // database. SQLite removes the -wal and -shm files when the last connection closes, so the
  // handle stays open until the checks are done.
  ASSERT_EQ(sqlite3_exec(reader, "SELECT count(*) FROM transcription_history;", nullptr, nullptr, nullptr), SQLITE_OK);
  auto m = HistoryManager::create(dir.path);
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_TRUE((*m)->save_transcription("kelvo-1.wav", "words", false, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(mode_of(db.string() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(db.string() + "-shm"), 0600u);

  // Files an earlier build left readable by others are narrowed at the next start.
  for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(::chmod((db.string() + suffix).c_str(), 0644), 0);
  ASSERT_TRUE(HistoryManager::create(dir.path).ok());
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(db.string() + suffix), 0600u) << suffix;
  sqlite3_close(reader);
}

TEST_F(PrivateFiles, RecordingsMemoCopiesAndTheJournalAreOwnerOnly) {
  const std::vector<float> second(16000, 0.25f);
  struct Case {
    const char* name;
    // Returns the file to check, or an empty path after a failure it has already reported, which
    // the loop then skips.
    std::function<fs::path()> write;
  };
  const std::vector<Case> cases{
      {"a recording",
       [&] {
         fs::create_directories(dir.path / "recordings");
         const fs::path p = dir.path / "recordings" / "kelvo-1.wav";
         EXPECT_TRUE(save_wav_file(p.string(), second).ok());
         return p;
       }},
      {"a file written over one an earlier build left at 0644",
       [&] {
         fs::create_directories(dir.path / "memos");
         const fs::path p = dir.path / "memos" / "memo-20260101-120000.wav";
         // The temporary stream closes at the end of this statement. Reopening an existing file
         // keeps its mode, so a plain overwrite would leave it at 0644.
         std::ofstream(p) << "old";
         ::chmod(p.c_str(), 0644);
         EXPECT_TRUE(save_wav_file(p.string(), second).ok());
         return p;
       }},
      {"the dictation journal",
       [&] {
         const fs::path p = recovery::inflight_path(dir.path);
         auto journal = RecordingJournal::open(p);
         EXPECT_TRUE(journal.ok());
         if (journal) journal->write_samples(second);
         return p;
       }},
      {"a recording recovered from an earlier build's journal",
       [&] {
         // The cases share one folder and run in order, so this WAV replaces the journal of the
         // case before and plays the part of an interrupted dictation.
         const fs::path journal = recovery::inflight_path(dir.path);
         fs::create_directories(journal.parent_path());
         EXPECT_TRUE(save_wav_file(journal.string(), std::vector<float>(32000, 0.25f)).ok());
         ::chmod(journal.c_str(), 0644);
         auto m = HistoryManager::create(dir.path);
         EXPECT_TRUE(m.ok());
         if (!m) return fs::path();
         recovery::recover_interrupted_dictation(dir.path, **m, [](const std::string&, const nlohmann::json&) {});
         // The folder also holds kelvo-1.wav from the first case, so the recovered file is picked
         // by its name prefix.
         for (const auto& e : fs::directory_iterator(dir.path / "recordings"))
           if (e.path().filename().string().rfind("recovered-", 0) == 0) return e.path();
         ADD_FAILURE() << "nothing was recovered";
         return fs::path();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path written = c.write();
    if (!written.empty()) {
      EXPECT_EQ(mode_of(written), 0600u);
    }
  }
}

}  // namespace
}  // namespace tivok
