// The usage statistics through the manager and the three statistics commands, on a fixed clock.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/usage.h"
#include "fw/app.h"
#include "support/temp_dir.h"
#include "tivok/manager.h"

namespace tivok {
namespace {

using namespace std::chrono;
using nlohmann::json;
using test::TempDir;

// Dereferences the parsed day unchecked, so it is meant for literals that are valid dates; the
// rejected forms are tested through parse_day() itself.
Day date(const char* text) { return *parse_day(text); }

// The app and the test share one manager over a temporary directory, so changes made directly and
// changes made through commands meet in the same state.
class StatsTest : public testing::Test {
 protected:
  void SetUp() override {
    manager = std::make_shared<TivokManager>(dir.path);
    // The clock reads the fixture's `today` at each call, so a test moves time by assigning to
    // that member.
    manager->set_clock([this] { return today; });
    app.manage(manager);
    register_usage_commands(app);
  }
  // Calls a command by name through the app's registry. A failed command is recorded with its
  // text, and the test goes on with whatever value the answer holds.
  json ok(const std::string& name, json args = json::object()) {
    auto a = app.commands().call(app, name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.value();
  }
  // Loads the state from disk again instead of asking the manager, so a check through it also
  // proves that the change was written.
  TivokState saved() const { return TivokState::load(dir.path); }
  // Writes the day entries directly, past record_dictation(): keys that are no dates can get in,
  // and the totals stay as they were.
  Stats stats_with(std::initializer_list<std::pair<const char*, uint32_t>> days) {
    manager->update([&](TivokState& s) {
      for (auto [d, w] : days) s.stats.days[d] = DayStats{w, 0, 1};
    });
    return manager->state().stats;
  }

  TempDir dir;
  fw::App app;
  std::shared_ptr<TivokManager> manager;
  // The week of this day began on Monday 2026-03-02, which leaves three earlier days of the same
  // week for the week and streak tests.
  Day today = date("2026-03-05");  // a Thursday
};

TEST(WordCount, RunsOfNonWhiteSpace) {
  EXPECT_EQ(count_words(""), 0u);
  // The no-break space and the ideographic space count as white space, like the ASCII ones.
  EXPECT_EQ(count_words(" \t\n\u00a0\u3000"), 0u);
  EXPECT_EQ(count_words("one two  three"), 3u);
  EXPECT_EQ(count_words("a\u2009b\u202fc\u205fd"), 4u);  // thin, narrow and math spaces
  EXPECT_EQ(count_words("\u00e9t\u00e9\u200bici"), 1u);   // a zero-width space is no white space
  // Japanese is split at its spaces alone, so a run of characters without one is a single word.
  EXPECT_EQ(count_words("日本語 です"), 2u);
}

TEST(Days, FormatParseAndMonday) {
  EXPECT_EQ(format_day(date("2026-03-05")), "2026-03-05");
  EXPECT_EQ(format_day(monday_of(date("2026-03-05"))), "2026-03-02");
  // A Monday is its own Monday, and the Sunday on the next line belongs to the week that began six
  // days before it.
  EXPECT_EQ(format_day(monday_of(date("2026-03-02"))), "2026-03-02");
  EXPECT_EQ(format_day(monday_of(date("2026-03-08"))), "2026-03-02");  // Sunday
  // In turn: a one-digit month, a day February does not have, no dashes, a trailing character,
  // letters for digits, and nothing at all. The second has the right shape, so the calendar must
  // be checked as well as the format.
  for (const char* bad : {"2026-3-05", "2026-02-30", "20260305", "2026-03-05x", "abcd-ef-gh", ""})
    EXPECT_FALSE(parse_day(bad)) << bad;
}

TEST_F(StatsTest, RecordDictationCountsWordsTimeDayAndApplication) {
  // White space only: nothing counted, the file still written.
  EXPECT_FALSE(manager->record_dictation(" \n ", 16000, TargetApp{"com.a", "A"}));
  EXPECT_TRUE(std::filesystem::exists(dir.path / kStateFileName));
  EXPECT_EQ(saved().stats, Stats{});

  // True marks the first dictation that has words. The blank one above returned false and did not
  // use that up; the next two return false because it is spent.
  EXPECT_TRUE(manager->record_dictation("hello there world", 24000, TargetApp{"com.a", "Old name"}));
  // Same identifier under a new name: the words are added to the one entry, 3 + 1 = 4, and the
  // latest name replaces the old.
  EXPECT_FALSE(manager->record_dictation("again", 8000, TargetApp{"com.a", "New name"}));
  EXPECT_FALSE(manager->record_dictation("no app here", 16000, std::nullopt));
  const Stats s = saved().stats;
  EXPECT_EQ(s.total_words, 7u);
  // Lengths are given in samples at 16000 per second: 24000 make 1500 ms, 8000 make 500 ms, 16000
  // make 1000 ms.
  EXPECT_EQ(s.total_speaking_ms, 1500u + 500u + 1000u);
  EXPECT_EQ(s.total_dictations, 3u);
  EXPECT_EQ(s.days.at("2026-03-05"), (DayStats{7, 3000, 3}));
  // The dictation without an application counts in the totals and the day but makes no entry here,
  // so the applications hold 4 of the 7 words.
  ASSERT_EQ(s.apps.size(), 1u);
  EXPECT_EQ(s.apps[0].first, "com.a");
  EXPECT_EQ(s.apps[0].second, (AppStat{"New name", 4}));
}

TEST_F(StatsTest, FirstDictationIsRaisedOnce) {
  // The free function finds the manager through the app. A blank dictation raises nothing and
  // leaves the event for the first one with words.
  record_dictation(app, "   ", 16000, std::nullopt);
  EXPECT_TRUE(manager->sent().empty());
  record_dictation(app, "first words", 16000, std::nullopt);
  record_dictation(app, "more words", 16000, std::nullopt);
  ASSERT_EQ(manager->sent().size(), 1u);
  EXPECT_EQ(manager->sent()[0].key, "first_dictation");
  EXPECT_EQ(manager->sent()[0].name, "first_dictation");
}

TEST_F(StatsTest, OnlyThe400MostRecentDaysAreKept) {
  // 401 consecutive days, 2025-01-01 to 2026-02-05, one word each. The last one pushes out the
  // oldest day, while the totals keep its word.
  for (int k = 0; k < 401; ++k) {
    today = date("2025-01-01") + days{k};
    manager->record_dictation("word", 16000, std::nullopt);
  }
  const Stats s = saved().stats;
  EXPECT_EQ(s.days.size(), 400u);
  EXPECT_FALSE(s.days.count("2025-01-01"));
  EXPECT_TRUE(s.days.count("2025-01-02"));
  EXPECT_EQ(s.total_words, 401u);
  EXPECT_EQ(s.total_dictations, 401u);
}

TEST_F(StatsTest, ViewOfSpeedTimeSavedMeterAndWeek) {
  // Saved minutes are the words at the typing speed less the time spoken, rounded down: 150 / 40 -
  // 0.5 = 3.25 gives 3, and 400 / 200 - 4 = -2 gives 0. The speaking speed is null below 30000 ms
  // and then 150 words in half a minute, 300. The meter stops at its target of 1250000, and the
  // percentage at 100.
  struct Case {
    uint64_t words, ms;
    std::optional<uint32_t> typing;
    json speaking_wpm;
    uint32_t assumed, saved;
    uint32_t meter;
    float percent;
  } cases[] = {
      {150, 29999, std::nullopt, nullptr, 40, 3, 150, 0.012f},
      {150, 30000, std::nullopt, 300, 40, 3, 150, 0.012f},
      {400, 240000, std::nullopt, 100, 40, 6, 400, 0.032f},
      {400, 240000, 200, 100, 200, 0, 400, 0.032f},  // typing is faster: never negative
      {2500000, 60000, std::nullopt, 2500000, 40, 62499, 1250000, 100.f},
      {5000000000ull, 0, std::nullopt, nullptr, 40, 125000000, 1250000, 100.f},
  };
  for (const auto& c : cases) {
    manager->update([&](TivokState& s) {
      s.stats.total_words = c.words;
      s.stats.total_speaking_ms = c.ms;
      s.stats.typing_wpm = c.typing;
    });
    const json v = ok("get_tivok_stats");
    SCOPED_TRACE(v.dump());
    EXPECT_EQ(v["speaking_wpm"], c.speaking_wpm);
    // Null while the user has set no speed; the assumed one then shows the default of 40.
    EXPECT_EQ(v["typing_wpm"], c.typing ? json(*c.typing) : json(nullptr));
    EXPECT_EQ(v["assumed_typing_wpm"], c.assumed);
    EXPECT_EQ(v["time_saved_minutes"], c.saved);
    EXPECT_EQ(v["meter_words"], c.meter);
    EXPECT_EQ(v["meter_target"], 1250000);
    EXPECT_FLOAT_EQ(v["meter_percent"].get<float>(), c.percent);
    // The total is capped at the largest 32-bit value, which the last case with its five thousand
    // million words reaches.
    EXPECT_EQ(v["total_words"], std::min<uint64_t>(c.words, 4294967295u));
  }
}

TEST_F(StatsTest, ViewKeysTodayWeekAndLastSevenDays) {
  // The "bogus" key holds 100 words, so a sum that took it in would be far off.
  stats_with({{"2026-03-01", 9}, {"2026-03-02", 1}, {"2026-03-04", 2}, {"2026-03-05", 4}, {"bogus", 100}});
  const json v = ok("get_tivok_stats");
  // The transport keeps the member order of the view.
  const std::string text = app.commands().call(app, "get_tivok_stats").text;
  // Checked on the raw text, because nlohmann::json sorts the keys of an object it parses.
  // Position 1 is right after the opening brace, so this member comes first.
  EXPECT_EQ(text.find("\"total_words\""), 1u);
  EXPECT_LT(text.find("\"streak\""), text.find("\"meter_words\""));
  EXPECT_LT(text.find("\"last_7_days\""), text.find("\"recap_enabled\""));
  EXPECT_EQ(v["today_words"], 4);
  EXPECT_EQ(v["week_words"], 7);  // Monday to today; Sunday the 1st is last week
  // Seven days ending today, oldest first; a day without an entry appears with 0 words.
  EXPECT_EQ(v["last_7_days"], json::parse(R"([{"date":"2026-02-27","words":0},{"date":"2026-02-28","words":0},
    {"date":"2026-03-01","words":9},{"date":"2026-03-02","words":1},{"date":"2026-03-03","words":0},
    {"date":"2026-03-04","words":2},{"date":"2026-03-05","words":4}])"));
  // The 5th and 4th count, the week's freeze bridges the 3rd, then the 2nd and 1st count: 4 days.
  // The bridged day itself is not counted.
  EXPECT_EQ(v["streak"], json::parse(R"({"days":4,"freeze_available":false,"freeze_in_use":true,"done_today":true})"));
  EXPECT_EQ(v["recap_enabled"], true);
}

TEST_F(StatsTest, TopApplicationsSortByWordsThenNameAndStopAtTwenty) {
  manager->update([](TivokState& s) {
    // 25 applications of one word and three of 50 make 28, so the list has to be cut to twenty.
    for (int i = 0; i < 25; ++i) s.stats.apps.push_back({"id" + std::to_string(i), AppStat{"App" + std::to_string(i), 1}});
    s.stats.apps.push_back({"z", AppStat{"Beta", 50}});
    s.stats.apps.push_back({"y", AppStat{"Alpha", 50}});
    s.stats.apps.push_back({"x", AppStat{"Alph", 50}});
  });
  const json apps = ok("get_tivok_stats")["top_apps"];
  ASSERT_EQ(apps.size(), 20u);
  EXPECT_EQ(apps[0], json::parse(R"({"id":"x","name":"Alph","words":50})"));
  EXPECT_EQ(apps[1]["name"], "Alpha");
  EXPECT_EQ(apps[2]["name"], "Beta");
  EXPECT_EQ(apps[3]["name"], "App0");
  EXPECT_EQ(apps[4]["name"], "App1");
  // Names compare as text, not as numbers, so App10 comes before App2.
  EXPECT_EQ(apps[5]["name"], "App10");
}

// The expected values are the days, freeze available, freeze in use, and done today. For Monday
// and Wednesday, Tuesday is bridged: 2 days, freeze spent. Two missed days in a row cannot be
// bridged, so the streak is 1 and the freeze stays unspent. A today without words does not break
// the streak; it is just not counted yet.
TEST(Streak, FreezeBridgesOneMissedDayPerWeek) {
  struct Case {
    const char* name;
    std::vector<const char*> active;
    const char* today;
    StreakInfo want;
  } cases[] = {
      {"today and three before", {"2026-03-02", "2026-03-03", "2026-03-04", "2026-03-05"}, "2026-03-05", {4, true, false, true}},
      {"four days before, none today", {"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04"}, "2026-03-05", {4, true, false, false}},
      {"Monday and Wednesday", {"2026-03-02", "2026-03-04"}, "2026-03-04", {2, false, true, true}},
      {"two missed days", {"2026-03-02", "2026-03-05"}, "2026-03-05", {1, true, false, true}},
      // Wednesday missed (freeze of this week), Monday missed too: the streak ends there.
      {"freeze of the week spent", {"2026-03-01", "2026-03-03", "2026-03-05"}, "2026-03-05", {2, false, true, true}},
      // A missed Sunday uses last week's freeze; this week's stays available.
      {"freeze of last week", {"2026-02-28", "2026-03-02", "2026-03-03"}, "2026-03-03", {3, true, true, true}},
      {"nothing at all", {}, "2026-03-05", {0, true, false, false}},
      {"yesterday missed, nothing today", {"2026-03-03"}, "2026-03-05", {1, false, true, false}},
      {"two days missed, nothing today", {"2026-03-02"}, "2026-03-05", {0, true, false, false}},
  };
  for (const auto& c : cases) {
    std::set<Day> active;
    for (const char* d : c.active) active.insert(date(d));
    EXPECT_EQ(streak_info(active, date(c.today)), c.want) << c.name;
  }
}

TEST_F(StatsTest, DaysWithoutWordsOrWithoutADateAreNotActive) {
  // A day of 0 words and a key with one-digit month and day, next to two ordinary days.
  const Stats s = stats_with({{"2026-03-05", 3}, {"2026-03-04", 0}, {"2026-03-03", 5}, {"2026-3-2", 5}});
  EXPECT_EQ(active_days(s), (std::set<Day>{date("2026-03-03"), date("2026-03-05")}));
  // The last day of the range is included: 3 + 0 + 5 = 8 words.
  const DaySum sum = sum_days(s, date("2026-03-02"), date("2026-03-05"));
  EXPECT_EQ(sum.words, 8u);
  EXPECT_EQ(sum.days, 3u);  // the 0-word day counts, the bad key does not
  // The 4th has no words and so counts as missed; the freeze bridges it between the 5th and the
  // 3rd.
  EXPECT_EQ(streak_info(active_days(s), today).days, 2u);
}

TEST_F(StatsTest, SaveTypingWpmClampsAndAnswersTheView) {
  // Stored speeds stay within 1 to 300. The lower bound also keeps a zero out of the division for
  // the time saved, and the last pair is the largest 32-bit value.
  for (auto [given, stored] : {std::pair{0u, 1u}, {1000u, 300u}, {55u, 55u}, {4294967295u, 300u}}) {
    // The command answers with the updated view, so the caller has the new figures without a
    // second request.
    const json v = ok("save_typing_wpm", {{"wpm", given}});
    EXPECT_EQ(v["typing_wpm"], stored);
    EXPECT_EQ(v["assumed_typing_wpm"], stored);
    EXPECT_EQ(saved().stats.typing_wpm, stored);
  }
  // A negative number is refused instead of clamped, and the 300 stored by the last round of the
  // loop stays.
  auto bad = app.commands().call(app, "save_typing_wpm", {{"wpm", -1}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(saved().stats.typing_wpm, 300u);

  EXPECT_EQ(ok("set_recap_enabled", {{"enabled", false}}), nullptr);
  EXPECT_FALSE(saved().stats.recap_enabled);
  EXPECT_EQ(ok("get_tivok_stats")["recap_enabled"], false);
}

TEST_F(StatsTest, LanguageHintOncePerDay) {
  // The first claim of a day stores its date; a second on that date finds it there and is refused.
  EXPECT_TRUE(manager->claim_language_hint_today());
  EXPECT_FALSE(manager->claim_language_hint_today());
  EXPECT_EQ(saved().language_hint_date, "2026-03-05");
  // Moving the clock to the next date is enough to free the claim again.
  today += days{1};
  EXPECT_TRUE(manager->claim_language_hint_today());
  EXPECT_EQ(saved().language_hint_date, "2026-03-06");
}

}  // namespace
}  // namespace tivok
