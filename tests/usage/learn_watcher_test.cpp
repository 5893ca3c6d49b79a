// The correction watcher over a scripted accessibility tree and a clock the test drives, the
// suggestions it stores, and the user's answers to them.
#include <gtest/gtest.h>

#include <deque>

#include "accessibility.h"
#include "fw/app.h"
#include "fw/kv_store.h"
#include "platform/credentials.h"
#include "settings/store.h"
#include "support/temp_dir.h"
#include "tivok/learn/watcher.h"
#include "tivok/manager.h"

namespace tivok {
namespace {

using Clock = std::chrono::steady_clock;

// A focused field whose value is read from a script, one entry per reading; the field cannot be
// read once the script is used up.
class ScriptedField : public platform::Accessibility {
 public:
  // The handle carries nothing, since the attributes are answered from the members of
  // ScriptedField whatever element is passed in.
  struct Element : platform::AxElement {};
  std::shared_ptr<platform::AxElement> focused_element() override {
    ++focus_reads;
    // An unset role stands for a screen on which nothing has the focus.
    return role ? std::make_shared<Element>() : nullptr;
  }
  std::optional<std::string> string_attribute(const platform::AxElement&, const std::string& name) override {
    if (name == "AXRole") return role;
    if (name == "AXSubrole") return subrole;
    // Only a successful reading of the value uses up an entry and is counted. An empty script
    // reads as a failure, which is how several tests end a watch.
    if (name != "AXValue" || values.empty()) return std::nullopt;
    ++value_reads;
    // The text is copied out first because front() is a reference that pop_front() would leave
    // dangling.
    std::string v = values.front();
    values.pop_front();
    return v;
  }
  std::shared_ptr<platform::AxElement> focused_window() override { return nullptr; }

  std::optional<std::string> role = "AXTextArea";
  std::optional<std::string> subrole;
  std::deque<std::string> values;
  int focus_reads = 0;
  int value_reads = 0;
};

// Everything runs on one thread: the watcher's sleep only moves the fixture's clock forward, so a
// watch of 45 seconds finishes at once and its readings come at exact times. Settings and state
// live in a temporary directory made for each test.
class LearnWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    // The service shares the field with the fixture, so a test can change role, subrole or script
    // between two watches.
    app.manage(std::make_shared<AccessibilityService>(AccessibilityService{field}));
    manager = std::make_shared<TivokManager>(dir.path);
    // The lambda reads the member on each call, so assigning to today is enough to move the
    // manager to another day.
    manager->set_clock([this] { return today; });
    app.manage(manager);
    // This goes through the settings backend and so has to follow its registration above. Learning
    // is off until it is switched on, and without this call the watcher tests would store nothing.
    learning(true);
    timing.sleep = [this](std::chrono::milliseconds d) { now += d; };
    timing.now = [this] { return now; };
  }
  void learning(bool on) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(settings_backend(&app).update([&](AppSettings& s) { s.learn_corrections = on; }));
  }
  AppSettings settings() { return load_settings(app); }
  void watch(const std::string& pasted, std::initializer_list<const char*> readings) {
    // Readings are appended, so entries left over from an earlier watch would be read first; tests
    // that leave some have to clear the script.
    for (const char* r : readings) field->values.emplace_back(r);
    watch_for_corrections(app, pasted, timing);
  }
  // The date is loaded from disk, which also proves that the notice was saved.
  std::string notice_date() { return TivokState::load(dir.path).learn_notice_date; }

  test::TempDir dir;
  fw::App app;
  std::shared_ptr<ScriptedField> field = std::make_shared<ScriptedField>();
  std::shared_ptr<TivokManager> manager;
  // There are two independent clocks: this calendar day decides whether a notice is due, while now
  // times the watch.
  Day today = *parse_day("2026-04-07");
  Clock::time_point now{};
  WatchTiming timing;
};

constexpr const char* kPasted = "please ask Carla tomorrow";
constexpr const char* kFixed = "please ask Karla tomorrow";

TEST_F(LearnWatcher, AStableCorrectionBecomesASuggestion) {
  // The half-typed "K" is no candidate. The corrected text then has to be read twice in a row, so
  // the fourth reading settles it and the fifth entry stays in the script.
  watch(kPasted, {kPasted, "please ask K tomorrow", kFixed, kFixed, "never read"});
  EXPECT_EQ(settings().learn_suggestions, (std::vector<LearnSuggestion>{{"Carla", "Karla"}}));
  EXPECT_EQ(field->value_reads, 4) << "the watch ends at the second equal reading";
  EXPECT_EQ(notice_date(), "2026-04-07");
  // One wait of 900 ms comes before the first round, then 1200 ms before each of the four
  // readings: 5700 ms in all.
  EXPECT_EQ(now - Clock::time_point{}, std::chrono::milliseconds(900 + 4 * 1200));
}

TEST_F(LearnWatcher, ACorrectionThatKeepsChangingIsNotSuggested) {
  // "Karla" comes up three times but never twice in a row, so the number of sightings alone is not
  // enough.
  watch(kPasted, {kFixed, "please ask Karlo tomorrow", kFixed, "please ask Karlo tomorrow", kFixed});
  EXPECT_TRUE(settings().learn_suggestions.empty());
  EXPECT_EQ(field->value_reads, 5) << "the watch ends when the field cannot be read";
  // A reading without a candidate in between clears the pending one.
  watch(kPasted, {kFixed, kPasted, kFixed});
  EXPECT_TRUE(settings().learn_suggestions.empty());
}

TEST_F(LearnWatcher, OnlyEditableFieldsAreWatched) {
  struct Case {
    std::optional<std::string> role, subrole;
    bool watched;
  } cases[] = {
      {"AXTextField", std::nullopt, true},  {"AXComboBox", std::nullopt, true},
      {"AXTextField", "AXSecureTextField", false}, {"AXButton", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  // The script never shows a correction, so a watched field is read until both entries are gone,
  // while a field that is refused is not read at all. The password field has an accepted role and
  // is turned down by its subrole.
  for (const auto& c : cases) {
    field->role = c.role;
    field->subrole = c.subrole;
    field->value_reads = 0;
    field->values.clear();
    watch(kPasted, {kPasted, kPasted});
    EXPECT_EQ(field->value_reads, c.watched ? 2 : 0) << c.role.value_or("no element");
  }
}

TEST_F(LearnWatcher, TheWatchEndsAfterFortyFourSeconds) {
  // Readings come 1.2 s apart; the check before each one ends the watch once more than 44 whole
  // seconds have passed, so the 38th reading (at 45.6 s) is the last.
  struct Case {
    size_t unchanged;  // readings before the correction shows twice
    bool suggested;
    int reads;
  } cases[] = {{36, true, 38}, {37, false, 38}};
  for (const auto& c : cases) {
    // Without this the "Karla" stored by the first case would still be listed, and the second case
    // would count one suggestion instead of none.
    ASSERT_TRUE(settings_backend(&app).update([](AppSettings& s) { s.learn_suggestions.clear(); }));
    field->values.clear();
    field->value_reads = 0;
    // With 36 unchanged readings the correction fills the 37th and 38th. Before the 38th, 37 × 1.2
    // = 44.4 s have passed, which is 44 whole seconds and still allowed; a 39th would start at
    // 45.6 s. With 37 unchanged readings the correction is therefore seen only once.
    for (size_t i = 0; i < c.unchanged; ++i) field->values.emplace_back(kPasted);
    field->values.emplace_back(kFixed);
    field->values.emplace_back(kFixed);
    watch_for_corrections(app, kPasted, timing);
    EXPECT_EQ(settings().learn_suggestions.size(), c.suggested ? 1u : 0u) << c.unchanged;
    EXPECT_EQ(field->value_reads, c.reads) << c.unchanged;
  }
}

TEST_F(LearnWatcher, SuggestionsAreKeptOnceAndNotifiedOncePerDay) {
  suggest_correction(app, {"Carla", "Karla"});
  EXPECT_EQ(notice_date(), "2026-04-07");
  // Known in any case: pending, in the dictionary, a replacement's target, declined.
  ASSERT_TRUE(settings_backend(&app).update([](AppSettings& s) {
    s.custom_words = {"kubernetes"};
    s.replacements = {{"post gress", "Postgres"}};
    s.learn_declined = {"GRAFANA"};
  }));
  // The heard text is new each time, so the match has to come from the wanted word alone, compared
  // without regard to case.
  for (const char* known : {"karla", "Kubernetes", "postgres", "Grafana"}) suggest_correction(app, {"x y", known});
  EXPECT_EQ(settings().learn_suggestions, (std::vector<LearnSuggestion>{{"Carla", "Karla"}}));

  today = *parse_day("2026-04-08");
  suggest_correction(app, {"cubectl", "kubectl"});
  EXPECT_EQ(settings().learn_suggestions.size(), 2u);
  EXPECT_EQ(notice_date(), "2026-04-08") << "the next day's first suggestion is announced";

  // Two suggestions are already stored, so these make 22; the list holds 20 and loses "Karla" and
  // "kubectl" from its front.
  for (int i = 0; i < 20; ++i) suggest_correction(app, {"w", "Word" + std::to_string(i)});
  const auto kept = settings().learn_suggestions;
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front().wanted, "Word0") << "the two oldest were pushed out";
  EXPECT_EQ(kept.back().wanted, "Word19");

  // The switch is checked again when a suggestion is stored, because the user may turn learning
  // off while a watch is still running.
  learning(false);
  suggest_correction(app, {"a b", "Zebedee"});
  EXPECT_EQ(settings().learn_suggestions.back().wanted, "Word19") << "learning switched off meanwhile";
}

TEST_F(LearnWatcher, Answers) {
  ASSERT_TRUE(settings_backend(&app).update([](AppSettings& s) {
    s.learn_suggestions = {{"nine", "Nein"}, {"cooper netties", "Kubernetes"}, {"Carla", "Karla"}};
  }));
  // "Nein" sounds like the common word "nine", so accepting it stores a replacement for exactly
  // that phrase. "Kubernetes" resembles no common word and joins the custom words instead.
  EXPECT_EQ(answer_learn_suggestion(app, "Nein", true), "exact");
  EXPECT_EQ(answer_learn_suggestion(app, "Kubernetes", true), "added");
  // The first answer removed the suggestion, so a repeated one changes nothing and adds no second
  // entry.
  EXPECT_EQ(answer_learn_suggestion(app, "Kubernetes", true), "gone");
  EXPECT_EQ(answer_learn_suggestion(app, "karla", true), "gone") << "the wanted word is matched exactly";
  EXPECT_EQ(answer_learn_suggestion(app, "Karla", false), "declined");
  EXPECT_EQ(answer_learn_suggestion(app, "Never", false), "declined") << "declined also without a suggestion";
  const AppSettings s = settings();
  EXPECT_EQ(s.replacements, (std::vector<Replacement>{{"nine", "Nein"}}));
  EXPECT_EQ(s.custom_words, (std::vector<std::string>{"Kubernetes"}));
  EXPECT_EQ(s.learn_declined, (std::vector<std::string>{"Karla", "Never"}));
  EXPECT_TRUE(s.learn_suggestions.empty());

  // A declined word is never suggested again.
  watch(kPasted, {kFixed, kFixed});
  // Two equal readings like these gave a suggestion in the first test, so here it is the declined
  // "Karla" that keeps the list empty.
  EXPECT_TRUE(settings().learn_suggestions.empty());

  // With "Karla" and "Never" there are 207 declined words for 200 places. The seven oldest go,
  // those two and D0 to D4, which leaves D5 in front.
  for (int i = 0; i < 205; ++i) answer_learn_suggestion(app, "D" + std::to_string(i), false);
  const auto declined = settings().learn_declined;
  ASSERT_EQ(declined.size(), 200u);
  EXPECT_EQ(declined.front(), "D5");
}

TEST(LearnStart, APasteIsWatchedWithLearningOnAndTwoWords) {
  AppSettings s;
  EXPECT_FALSE(should_watch_paste(s, "two words")) << "never asked: off";
  s.learn_corrections = true;
  EXPECT_TRUE(should_watch_paste(s, "two words"));
  // Words are counted, not blanks. A single word has no unchanged neighbour by which an edit could
  // be found in the field.
  EXPECT_FALSE(should_watch_paste(s, "  one  "));
  s.learn_corrections = false;
  EXPECT_FALSE(should_watch_paste(s, "two words"));
}

}  // namespace
}  // namespace tivok
