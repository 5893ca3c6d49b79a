// The weekly recap's check on a fixed clock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fw/app.h"
#include "fw/app_threads.h"
#include "notify/notify.h"
#include "notify/translate.h"
#include "support/temp_dir.h"
#include "tivok/manager.h"
#include "tivok/weekly_recap.h"

namespace tivok {
namespace {

using test::TempDir;

TEST(RecapMinutes, TypingMinusSpeaking) {
  struct Case {
    uint32_t words;
    uint64_t ms;
    std::optional<uint32_t> wpm;
    uint32_t want;
  } cases[] = {
      {2400, 30 * 60000, std::nullopt, 30},  // 60 minutes of typing, 30 of speaking
      {2400, 30 * 60000, 80, 0},
      {100, 10 * 60000, std::nullopt, 0},  // speaking took longer: never negative
      {2400, 30 * 60000, 0, 0},
      {90, 0, std::nullopt, 2},  // 2.25
      {100, 0, std::nullopt, 3},  // 2.5 rounds away from zero
  };
  for (const auto& c : cases) EXPECT_EQ(recap_minutes(c.words, c.ms, c.wpm), c.want) << c.words << " " << c.ms;
}

class WeeklyRecapTest : public testing::Test {
 protected:
  void SetUp() override {
    manager = std::make_shared<TivokManager>(dir.path);
    manager->set_clock([this] { return today; });
  }
  void day(const char* date, uint32_t words, uint64_t ms) {
    manager->update([&](TivokState& s) { s.stats.days[date] = DayStats{words, ms, 1}; });
  }
  std::string last_week() const { return TivokState::load(dir.path).stats.last_recap_week; }

  TempDir dir;
  std::shared_ptr<TivokManager> manager;
  Day today = *parse_day("2026-03-09");  // a Monday
};

TEST_F(WeeklyRecapTest, OncePerWeekOverThePreviousWeek) {
  day("2026-03-01", 5000, 0);          // the Sunday before last week: outside
  day("2026-03-02", 800, 10 * 60000);  // last week's Monday
  day("2026-03-04", 800, 10 * 60000);
  day("2026-03-08", 800, 10 * 60000);  // last week's Sunday
  day("2026-03-09", 50, 0);            // today: outside
  auto recap = weekly_recap_check(*manager);
  ASSERT_TRUE(recap);
  EXPECT_EQ(*recap, (TextParams{{"words", "2400"}, {"days", "3"}, {"minutes", "30"}, {"streak", "2"}}));
  EXPECT_EQ(last_week(), "2026-03-09");
  EXPECT_FALSE(weekly_recap_check(*manager)) << "a second check in the same week";
  today = *parse_day("2026-03-15");  // Sunday of the same week
  EXPECT_FALSE(weekly_recap_check(*manager));
  // The next week sums 2026-03-09 to 2026-03-15.
  today = *parse_day("2026-03-16");
  recap = weekly_recap_check(*manager);
  ASSERT_TRUE(recap);
  EXPECT_EQ((*recap)[0].second, "50");
  EXPECT_EQ((*recap)[1].second, "1");
}

TEST_F(WeeklyRecapTest, OnASundayThePreviousWeekEndsAWeekAgo) {
  today = *parse_day("2026-03-15");
  day("2026-03-02", 10, 0);  // thirteen days earlier: in
  day("2026-03-08", 10, 0);  // a week ago: in
  day("2026-03-09", 99, 0);  // this week: out
  auto recap = weekly_recap_check(*manager);
  ASSERT_TRUE(recap);
  EXPECT_EQ((*recap)[0].second, "20");
  EXPECT_EQ(last_week(), "2026-03-09");
}

TEST_F(WeeklyRecapTest, AnEmptyWeekIsHandledQuietlyAndOffLeavesTheWeekKey) {
  manager->set_recap_enabled(false);
  day("2026-03-03", 100, 0);
  EXPECT_FALSE(weekly_recap_check(*manager));
  EXPECT_EQ(last_week(), "");
  manager->set_recap_enabled(true);
  EXPECT_TRUE(weekly_recap_check(*manager)) << "switched on during the week: last week's recap";

  today = *parse_day("2026-03-23");  // the week before holds nothing
  EXPECT_FALSE(weekly_recap_check(*manager));
  EXPECT_EQ(last_week(), "2026-03-23");
}

// The recap's thread checks at once, then waits hours for the next check: the application's end
// cuts that wait short.
TEST_F(WeeklyRecapTest, TheRecapThreadChecksAtOnceAndEndsWithTheApplication) {
  fw::App app;
  spawn_weekly_recap(app, manager);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (last_week() != "2026-03-09" && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(last_week(), "2026-03-09") << "the first check did not run";
  fw::app_threads(app).stop_and_join();
  EXPECT_EQ(fw::app_threads(app).running(), 0u);
}

TEST_F(WeeklyRecapTest, TheEnglishBodyIsFilled) {
  const std::string body =
      translate("en", "notify.recap.body", recap_body_params("en", {{"words", "120"}, {"days", "3"}, {"minutes", "4"}, {"streak", "2"}}));
  EXPECT_EQ(body, "120 words across 3 days, about 4 minutes saved. Streak: 2 days.");
}

}  // namespace
}  // namespace tivok
