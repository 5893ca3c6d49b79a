// Milestones after dictations, their event and the milestone commands.
#include <gtest/gtest.h>

#include <chrono>

#include "commands/usage.h"
#include "fw/app.h"
#include "support/temp_dir.h"
#include "tivok/manager.h"
#include "tivok/milestones.h"

namespace tivok {
namespace {

using nlohmann::json;
using test::TempDir;

// Each test drives the calendar day through today, records dictations against a fresh state
// directory and collects the payloads of the milestone event, so that event, stored state and
// command answers can be compared.
class MilestonesTest : public testing::Test {
 protected:
  void SetUp() override {
    manager = std::make_shared<TivokManager>(dir.path);
    manager->set_clock([this] { return today; });
    app.manage(manager);
    register_usage_commands(app);
    // The payload goes through its text form so that it can be compared as plain json, whatever
    // JSON type the bus uses.
    app.events().listen("tivok-milestones", [this](const fw::EventBus::json& p) { events.push_back(json::parse(p.dump())); });
  }
  json ok(const std::string& name, json args = json::object()) {
    auto a = app.commands().call(app, name, std::move(args));
    // EXPECT is used because an ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.value();
  }
  static std::string words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "word ";
    return out;
  }
  // Unlock times come from the real clock in whole seconds, not from the day the test sets, so
  // they can only be checked against a span.
  int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  TempDir dir;
  fw::App app;
  std::shared_ptr<TivokManager> manager;
  Day today = *parse_day("2026-03-05");
  std::vector<json> events;
};

TEST_F(MilestonesTest, ANewInstallationHasFourteenOpenRows) {
  const json rows = ok("get_achievements");
  ASSERT_EQ(rows.size(), 14u);
  for (size_t i = 0; i < rows.size(); ++i) {
    // The rows follow the order of MILESTONES, which the tests below rely on when they pick a row
    // by its index.
    EXPECT_EQ(rows[i]["id"], MILESTONES[i].id);
    EXPECT_EQ(rows[i]["progress"], 0);
    EXPECT_EQ(rows[i]["unlocked_at"], nullptr);
  }
  EXPECT_EQ(rows[8]["kind"], "streak");
  // The member order as the interface receives it.
  const std::string text = app.commands().call(app, "get_achievements").text;
  // Plain json sorts its members by name, so their order can be seen only in the raw text.
  // Searching backwards from position 0 makes this a test of the beginning.
  EXPECT_EQ(text.rfind(R"([{"id":"first_entry","kind":"words","target":1,"progress":0,"unlocked_at":null},)", 0), 0u) << text;
  // Saved time is counted in minutes: 40 hours are 2400.
  EXPECT_NE(text.find(R"({"id":"saved_40h","kind":"saved","target":2400,"progress":0,"unlocked_at":null}])"),
            std::string::npos);
}

TEST_F(MilestonesTest, ALongFirstDictationReachesTwoAtOnce) {
  const int64_t before = now();
  // The length is given in samples, 16000 to the second, so this is one minute of speech.
  record_dictation(app, words(1000), 16000 * 60, std::nullopt);
  const int64_t after = now();
  ASSERT_EQ(events.size(), 1u);
  // Milestones reached by the same dictation share one event, in the order of the table.
  EXPECT_EQ(events[0], json::parse(R"(["first_entry","words_1k"])"));
  const auto a = TivokState::load(dir.path).achievements;
  ASSERT_EQ(a.unlocked.size(), 2u);
  EXPECT_EQ(a.unlocked[1].id, "words_1k");
  EXPECT_GE(a.unlocked[1].at, before);
  EXPECT_LE(a.unlocked[1].at, after);
  EXPECT_EQ(a.pending, (std::vector<std::string>{"first_entry", "words_1k"}));

  const json rows = ok("get_achievements");
  EXPECT_EQ(rows[1]["unlocked_at"], a.unlocked[1].at);
  EXPECT_EQ(rows[2]["progress"], 1000);
  EXPECT_EQ(rows[11]["progress"], 24);  // 1000 words: 25 minutes of typing, 1 of speaking

  // Nothing new: no event, but the state is still written.
  std::filesystem::remove(dir.path / kStateFileName);
  // The state file has just been deleted, so its return proves that this call wrote it.
  record_dictation(app, "one more", 16000, std::nullopt);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path / kStateFileName));

  // Both ids are still there although the file was removed in between, so the manager answers from
  // memory. Taking them empties the pending list, on disk as well.
  EXPECT_EQ(ok("take_celebrations"), json::parse(R"(["first_entry","words_1k"])"));
  EXPECT_EQ(ok("take_celebrations"), json::array());
  EXPECT_TRUE(TivokState::load(dir.path).achievements.pending.empty());
}

TEST_F(MilestonesTest, AReachedStreakStaysWhenTheStreakBreaks) {
  // One dictation a day for eight days; the day moves on after each, so the loop ends on a ninth
  // day without a dictation.
  for (int k = 0; k < 8; ++k) {
    record_dictation(app, "hello", 16000, std::nullopt);
    today += std::chrono::days{1};
  }
  const auto unlocked = TivokState::load(dir.path).achievements.unlocked;
  ASSERT_EQ(unlocked.size(), 2u);
  EXPECT_EQ(unlocked[1].id, "streak_7");
  // The last event is still the one for seven days, since the eighth dictation reached nothing
  // new.
  EXPECT_EQ(events.back(), json::parse(R"(["streak_7"])"));
  // The ninth day has no dictation yet, and that alone does not break the streak.
  EXPECT_EQ(ok("get_achievements")[8]["progress"], 7) << "an 8-day streak shows as 7 of 7";

  // This makes it the twelfth day, with the last dictation on the eighth. The streak starts again
  // at 1, while the milestone keeps its first unlock time.
  today += std::chrono::days{3};
  record_dictation(app, "back again", 16000, std::nullopt);
  const json rows = ok("get_achievements");
  EXPECT_EQ(rows[8]["progress"], 1);
  EXPECT_EQ(rows[8]["unlocked_at"], unlocked[1].at);
}

TEST_F(MilestonesTest, NotifySwitch) {
  EXPECT_EQ(ok("get_milestone_notify"), true);
  EXPECT_EQ(ok("set_milestone_notify", {{"enabled", false}}), nullptr);
  EXPECT_EQ(ok("get_milestone_notify"), false);
  // Loading from disk shows that the switch is saved at once, without a dictation to trigger the
  // write.
  EXPECT_FALSE(TivokState::load(dir.path).achievements.notify);
  // Without notifications milestones are still stored, pending and announced.
  record_dictation(app, "first", 16000, std::nullopt);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(TivokState::load(dir.path).achievements.pending, std::vector<std::string>{"first_entry"});
}

}  // namespace
}  // namespace tivok
