// An interrupted dictation's journal at the next start: fixtures made with sox and patched
// headers, the recovered file checked with soxi.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "managers/history/history_manager.h"
#include "temp_dir.h"
#include "tivok/recovery.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;
using startup_test::sh;
using startup_test::TempDir;

class Recovery : public testing::Test {
 protected:
  void SetUp() override {
    auto m = HistoryManager::create(dir.path);
    ASSERT_TRUE(m.ok()) << m.error();
    history = *m;
    fs::create_directories(journal.parent_path());
  }
  // A journal as a killed recorder leaves it: sox's file with both size fields zeroed.
  void write_journal(double seconds, long extra_bytes = 0) {
    ASSERT_EQ(sh("sox -n -r 16000 -c 1 -b 16 -e signed-integer '" + journal.string() + "' synth " +
                 std::to_string(seconds) + " sine 300")
                  .first,
              0);
    std::fstream f(journal, std::ios::in | std::ios::out | std::ios::binary);
    const char zero[4] = {};
    f.seekp(4);
    f.write(zero, 4);
    f.seekp(40);
    f.write(zero, 4);
    f.close();
    if (extra_bytes) fs::resize_file(journal, fs::file_size(journal) + extra_bytes);
  }
  void write_bytes(const std::string& bytes) { std::ofstream(journal, std::ios::binary) << bytes; }
  std::vector<fs::path> recovered() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(history->recordings_dir())) out.push_back(e.path());
    return out;
  }
  std::string rows() {
    return sh("sqlite3 '" + history->database_path().string() +
              "' \"SELECT count(*) || ':' || ifnull(group_concat(transcription_text), '') FROM transcription_history;\"")
        .second;
  }
  void recover() {
    recovery::recover_interrupted_dictation(dir.path, *history,
                                            [&](const std::string& name, const nlohmann::json& payload) {
                                              events.emplace_back(name, payload);
                                            });
  }

  TempDir dir;
  std::shared_ptr<HistoryManager> history;
  fs::path journal = recovery::inflight_path(dir.path);
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

TEST_F(Recovery, AJournalOfASecondOrMoreBecomesARecordingWithAnEntry) {
  write_journal(12.5, 1);  // an odd length: the last byte stays outside both sizes
  recover();
  EXPECT_FALSE(fs::exists(journal));
  auto files = recovered();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("recovered-", 0), 0u);
  EXPECT_EQ(sh("soxi -D '" + files[0].string() + "'").second, "12.500000");
  EXPECT_EQ(sh("soxi -r '" + files[0].string() + "'").second, "16000");
  EXPECT_EQ(fs::file_size(files[0]), 44u + 400000u + 1u);
  EXPECT_EQ(rows(), "1:");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "dictation-recovered");
  EXPECT_FLOAT_EQ(events[0].second.get<float>(), 12.5f);
}

TEST_F(Recovery, ShortEmptyOrForeignJournalsAreDeleted) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases{
      {"44 bytes", [&] { write_bytes(std::string("RIFF") + std::string(40, '\0')); }},
      {"45 bytes", [&] { write_bytes(std::string("RIFF") + std::string(41, '\0')); }},
      {"32043 bytes: 31998 data bytes", [&] { write_bytes(std::string("RIFF") + std::string(32039, '\0')); }},
      {"not RIFF", [&] { write_bytes(std::string(64000, 'x')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    recover();
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(recovered().empty());
  }
  EXPECT_EQ(rows(), "0:");
  EXPECT_TRUE(events.empty());
  // Exactly one second is kept.
  write_bytes(std::string("RIFF") + std::string(32040, '\0'));
  recover();
  EXPECT_EQ(recovered().size(), 1u);
}

TEST_F(Recovery, AJournalThatCannotBeReadOrMovedIsKept) {
  if (geteuid() == 0) {
    // Root reads any file: stand in an unreadable journal by a folder of that name.
    fs::create_directories(journal);
  } else {
    write_journal(2);
    chmod(journal.c_str(), 0);
  }
  recover();
  EXPECT_TRUE(fs::exists(journal)) << "the only copy of the dictation was deleted";
  fs::remove_all(journal);

  write_journal(2);
  fs::remove_all(history->recordings_dir());
  std::ofstream(history->recordings_dir()) << "a file where the folder belongs";
  recover();
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_EQ(rows(), "0:");
  EXPECT_TRUE(events.empty());
}

TEST_F(Recovery, TheJournalStaysUntilItsEntryIsStored) {
  // An entry that cannot be stored: the journal is tried again at the next start, and no file is
  // left in the recordings folder that no entry names.
  write_journal(2);
  sh("sqlite3 '" + history->database_path().string() +
     "' \"CREATE TRIGGER refuse BEFORE INSERT ON transcription_history BEGIN SELECT RAISE(ABORT, 'full'); END;\"");
  recover();
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_TRUE(recovered().empty());
  EXPECT_TRUE(events.empty());
  sh("sqlite3 '" + history->database_path().string() + "' 'DROP TRIGGER refuse;'");

  // A clean-up that fails after the row is stored still counts as the save: the journal goes and
  // the event is sent, so the next start brings nothing back twice.
  sh("sqlite3 '" + history->database_path().string() +
     "' \"INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES ('old.wav', 1, "
     "'t', 'x'); CREATE TRIGGER keep BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'kept'); "
     "END;\"");
  auto limited = HistoryManager::create(dir.path, {}, [] {
    return HistoryRetention{0, RecordingRetentionPeriod::PreserveLimit};
  });
  ASSERT_TRUE(limited.ok());
  recovery::recover_interrupted_dictation(dir.path, **limited,
                                          [&](const std::string& name, const nlohmann::json& payload) {
                                            events.emplace_back(name, payload);
                                          });
  EXPECT_FALSE(fs::exists(journal));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "dictation-recovered");
  EXPECT_EQ(rows(), "2:x,");
}

TEST_F(Recovery, AJournalWhoseEntryWasStoredIsNotBroughtBackTwice) {
  // Stopped after the entry was stored, before the journal was removed.
  write_journal(2);
  recover();
  ASSERT_EQ(recovered().size(), 1u);
  ASSERT_EQ(::link(recovered()[0].c_str(), journal.c_str()), 0);
  recover();
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(recovered().size(), 1u);
  EXPECT_EQ(rows(), "1:");
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Recovery, NoJournalDoesNothing) {
  recover();
  EXPECT_TRUE(recovered().empty());
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace tivok
