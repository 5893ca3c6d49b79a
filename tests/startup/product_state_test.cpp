// The product state file, the crash record and the start-up records of version and crashes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_dir.h"
#include "tivok/crash.h"
#include "tivok/manager.h"
#include "tivok/startup_records.h"
#include "tivok/state.h"

namespace tivok {
namespace {

namespace fs = std::filesystem;
using startup_test::TempDir;

// Pins down what is kept on disk between runs: the JSON text of the product state, how strictly it
// is read back, what happens to a damaged file, and the events a start derives from what the
// previous run left behind. The state tests go from text in memory to real files, and the start-up
// tests replay several starts on one folder, each leaving its marker and stored version for the
// next. Binary mode here lets files be compared byte for byte; a file that can't be opened reads
// as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares the whole text, so a change of field order, indentation or default value fails here. An
// unset typing_wpm is written as null, not left out.
TEST(ProductState, DefaultLayoutIsExact) {
  EXPECT_EQ(serialize_state(TivokState{}), R"({
  "first_run_at": 0,
  "language_hint_date": "",
  "learn_notice_date": "",
  "stats": {
    "total_words": 0,
    "total_speaking_ms": 0,
    "total_dictations": 0,
    "days": {},
    "apps": {},
    "typing_wpm": null,
    "recap_enabled": true,
    "last_recap_week": ""
  },
  "analytics": {
    "opt_in": false,
    "sent": [],
    "prompted": false,
    "last_version": "",
    "last_crash": ""
  },
  "achievements": {
    "unlocked": [],
    "pending": [],
    "notify": true
  }
})");
}

TEST(ProductState, AFullStateReadsBackEqual) {
  TivokState s;
  s.first_run_at = -5;
  // UINT64_MAX fits neither a signed 64-bit integer nor a double exactly, so it survives only if
  // the number stays an unsigned integer both ways.
  s.stats.total_words = UINT64_MAX;
  s.stats.days["2026-03-05"] = {12, 3400, 2};
  s.stats.days["2026-01-01"] = {1, 1, 1};
  s.stats.apps = {{"org.gnome.gedit", {"Text Editor", 40}}};
  s.stats.typing_wpm = 300;
  s.analytics.sent = {"a", "b"};
  s.analytics.last_crash = "src/x:1";
  s.achievements.unlocked = {{"first", 1700000000}};
  s.achievements.pending = {"first"};
  auto back = parse_state(serialize_state(s));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);
  // The later date was inserted first, so this shows that days are written in date order.
  EXPECT_LT(serialize_state(s).find("2026-01-01"), serialize_state(s).find("2026-03-05"));
}

TEST(ProductState, StrictReading) {
  struct Case {
    const char* text;
    // A "*" means that reading must fail but the wording of the error is not compared.
    const char* error;  // empty: reads
  };
  // Unknown fields are ignored, but a repeated known field is refused, also inside a nested
  // object. An object may be absent as a whole; once present, it needs its required fields:
  // analytics reads without prompted, yet not without opt_in. The day with 4294967296 words is one
  // past the largest unsigned 32-bit value, and the last case has text after the closing brace.
  const std::vector<Case> cases{
      {R"({"first_run_at": 7, "unknown": [1, {"x": 2}]})", ""},
      {R"({"first_run_at": 7, "analytics": {"opt_in": true, "sent": []}})", ""},
      {R"({"first_run_at": 7, "first_run_at": 8})", "duplicate field `first_run_at`"},
      {R"({"first_run_at": 7, "analytics": {"opt_in": true, "sent": [], "sent": []}})", "duplicate field `sent`"},
      {R"({})", "missing field `first_run_at`"},
      {R"({"first_run_at": 7, "analytics": {"sent": []}})", "missing field `opt_in`"},
      {R"({"first_run_at": 7, "achievements": {"unlocked": [], "pending": []}})", "missing field `notify`"},
      {R"({"first_run_at": "7"})", "*"},
      {R"({"first_run_at": 1.5})", "*"},
      {R"({"first_run_at": 7, "stats": {"total_words": -1, "total_speaking_ms": 0, "total_dictations": 0,
           "days": {}, "apps": {}, "recap_enabled": true, "last_recap_week": ""}})", "*"},
      {R"({"first_run_at": 7, "stats": {"total_words": 0, "total_speaking_ms": 0, "total_dictations": 0,
           "days": {"d": {"words": 4294967296, "speaking_ms": 0, "dictations": 0}}, "apps": {},
           "recap_enabled": true, "last_recap_week": ""}})", "*"},
      {R"({"first_run_at": 7} x)", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_state(c.text);
    if (!*c.error) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      if (std::string(c.error) != "*") {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
  // Absent objects take their defaults, with recap and notify on.
  auto r = parse_state(R"({"first_run_at": 7})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->stats.recap_enabled);
  EXPECT_TRUE(r->achievements.notify);
}

TEST(ProductState, SaveRenamesAndADamagedFileIsKeptAside) {
  TempDir dir;
  TivokState s;
  s.first_run_at = 42;
  // The folder "sub" does not exist yet, so saving has to create it.
  ASSERT_TRUE(save_state(dir.path / "sub", s).ok());
  EXPECT_EQ(read(dir.path / "sub" / kStateFileName), serialize_state(s));
  EXPECT_FALSE(fs::exists(dir.path / "sub" / "tivok_state.json.tmp"));
  EXPECT_EQ(TivokState::load(dir.path / "sub"), s);

  std::ofstream(dir.path / kStateFileName) << R"({"first_run_at": 1, "first_run_at": 2})";
  // Loading reports no error to the caller: the unreadable file yields the default state, and its
  // bytes must survive under the corrupt- name.
  EXPECT_EQ(TivokState::load(dir.path), TivokState{});
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(dir.path))
    if (e.path().filename().string().rfind("tivok_state.json.corrupt-", 0) == 0) {
      ++kept;
      EXPECT_EQ(read(e.path()), R"({"first_run_at": 1, "first_run_at": 2})");
    }
  EXPECT_EQ(kept, 1u);
}

TEST(CrashRecord, KeepsTheLastThreePathPieces) {
  EXPECT_EQ(crash_record("/build/app/src/audio/recorder", 88), "src/audio/recorder:88");
  EXPECT_EQ(crash_record("lib", 7), "lib:7");
  // Both kinds of slash separate pieces and empty pieces are dropped: a, b, c and d.cpp remain,
  // and the last three are joined with forward slashes.
  EXPECT_EQ(crash_record("a\\b\\\\c/d.cpp", 412), "b/c/d.cpp:412");
  EXPECT_EQ(crash_record("/x//y/", 1), "x/y:1");
}

class StartupRecords : public testing::Test {
 protected:
  // One start: the manager opened on the folder, the records written, the events raised.
  std::vector<SentEvent> start(const std::string& version = "1.0.30") {
    // A new manager for every start means that the state comes from disk, as in a new process. The
    // date is fixed so that event keys can be predicted.
    auto m = TivokManager::open(dir.path);
    write_startup_records(*m, dir.path, version, "2026-03-05");
    state = m->state();
    return m->sent();
  }
  std::vector<std::string> keys(const std::vector<SentEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.key);
    return out;
  }
  TempDir dir;
  TivokState state;
};

// The steps depend on their order: each start writes the running marker again, and only
// clear_running_marker makes the next start see a clean exit.
TEST_F(StartupRecords, OutcomesOfThePreviousRun) {
  // First start ever: no event, the marker written, the first run and version stored.
  EXPECT_TRUE(start().empty());
  EXPECT_EQ(read(dir.path / "running"), "1.0.30");
  EXPECT_GT(state.first_run_at, 0);
  EXPECT_EQ(state.analytics.last_version, "1.0.30");
  const int64_t first = state.first_run_at;

  // Killed: the marker is still there.
  EXPECT_EQ(keys(start()), std::vector<std::string>{"unclean_exit:2026-03-05"});
  EXPECT_EQ(state.first_run_at, first);

  // A clean exit removes the marker: nothing to report.
  clear_running_marker(dir.path);
  EXPECT_TRUE(start().empty());

  // A panic: crash.txt wins over the marker and is consumed.
  std::ofstream(dir.path / "crash.txt") << "  src/audio/recorder:88\n";
  auto events = start();
  // The marker of the start before is still present, so a single event shows that a panic
  // suppresses unclean_exit. The blanks and newline around the crash text are trimmed before it
  // goes into the key.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].key, "panic:2026-03-05:src/audio/recorder:88");
  EXPECT_EQ(events[0].name, "panic");
  EXPECT_EQ(events[0].detail, "src/audio/recorder:88");
  EXPECT_EQ(state.analytics.last_crash, "src/audio/recorder:88");
  EXPECT_FALSE(fs::exists(dir.path / "crash.txt"));

  // Blank crash text: deleted, no panic; the marker still counts.
  std::ofstream(dir.path / "crash.txt") << " \n\t";
  // This key was already raised by an earlier start. It can appear again because opt_in is off
  // here; the next test shows that a key saved with consent is not repeated.
  EXPECT_EQ(keys(start()), std::vector<std::string>{"unclean_exit:2026-03-05"});
  EXPECT_FALSE(fs::exists(dir.path / "crash.txt"));

  // Another version, up or down, is an update.
  clear_running_marker(dir.path);
  // With the marker cleared, the version change is the only thing to report. The second start goes
  // back from 1.0.31 to 1.0.30 and still counts, so versions are compared for being different, not
  // newer.
  EXPECT_EQ(keys(start("1.0.31")), std::vector<std::string>{"app_updated:1.0.31"});
  clear_running_marker(dir.path);
  EXPECT_EQ(keys(start("1.0.30")), std::vector<std::string>{"app_updated:1.0.30"});
}

TEST_F(StartupRecords, ConsentedEventsAreSavedOnceByKey) {
  start();
  auto m = TivokManager::open(dir.path);
  m->update([](TivokState& s) { s.analytics.opt_in = true; });
  m->track_event("unclean_exit:2026-03-05", "unclean_exit", std::nullopt);
  m->track_event("unclean_exit:2026-03-05", "unclean_exit", std::nullopt);
  EXPECT_EQ(m->sent().size(), 1u);
  // The first manager is still open here, so the key must already have been saved while tracking,
  // not when the manager is destroyed.
  auto again = TivokManager::open(dir.path);
  EXPECT_EQ(again->state().analytics.sent, std::vector<std::string>{"unclean_exit:2026-03-05"});
  again->track_event("unclean_exit:2026-03-05", "unclean_exit", std::nullopt);
  EXPECT_TRUE(again->sent().empty()) << "a key sent in an earlier run is not sent again";
}

}  // namespace
}  // namespace tivok
