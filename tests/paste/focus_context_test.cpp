// Screen context: the terms taken from a field value and a window title, the focused-field rules
// and the stored list.
#include <gtest/gtest.h>

#include "accessibility.h"
#include "focus_context.h"
#include "paste_fixture.h"

namespace tivok::testing {
namespace {

using V = std::vector<std::string>;

// Checks how screen context turns a field value and a window title into terms, first by calling
// the extraction directly, then through a scripted accessibility layer. In the second part a
// refresh reads the focused field and the title, extracts their terms and adds them to a stored
// list, which the tests take and compare. That list and the generation counter are global, so
// tests clear the one and compare the other with an earlier reading.
struct TermCase {
  std::optional<std::string> value;
  std::optional<std::string> title;
  V terms;
};

TEST(FocusContextTerms, ShortValuesLongValuesAndTitles) {
  // Puts the third case over the length at which the rules tighten: there lower-case words are
  // dropped, and so are words that open the text or a sentence, here "Budget" and "Again".
  const std::string filler = " filler words keep this value long enough to pass the limit of one hundred sixty "
                             "characters without any capital letters at all in the middle part";
  // The cases also fix that bare numbers are dropped, that punctuation is trimmed only at a word's
  // ends, and that repeats are found regardless of case, also beyond ASCII: "zürich" yields to the
  // earlier "Zürich".
  const std::vector<TermCase> cases = {
      {"please ask Zurich about the numbers", {}, {"please", "Zurich", "numbers"}},
      {"3.14 and 2024.", {}, {}},
      {"Budget" + filler + ". Again the Zurich office ships iPhone and A320 in 2024.", {},
       {"Zurich", "iPhone", "A320"}},
      {{}, "Budget FY2025 - Spreadsheet", {"Budget", "FY2025", "Spreadsheet"}},
      {"'quoted'. --dashes-- under_score_", {}, {"quoted", "dashes", "under_score"}},
      {"Zürich ÉCOLE zürich", "Größe", {"Zürich", "ÉCOLE", "Größe"}},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_focus_context(c.value, c.title), c.terms) << c.value.value_or("");
}

TEST(FocusContextTerms, LongValuesSkipSentenceStartsAndCapAt40) {
  std::string text;
  // Sixty distinct words, so that the cap and not the removal of repeats brings the result down to
  // 40.
  for (int i = 0; i < 60; ++i) text += "Word" + std::to_string(i) + "x ";
  EXPECT_EQ(capture_focus_context(text, {}).size(), 40u);

  // The run of 170 letters makes the value long and yields no term itself. "Start", "Sentence" and
  // "Later" each open the text or a sentence, which leaves the two capitalised words inside one.
  const std::string long_value = "Start " + std::string(170, 'a') + " mid Capital end. Sentence Bang! Later";
  EXPECT_EQ(capture_focus_context(long_value, {}), (V{"Capital", "Bang"}));
}

class FocusedElement : public PasteFixture {
 protected:
  // The base fixture goes first. The service shares ax, so a test can change the focused element
  // after it has been registered.
  void SetUp() override {
    PasteFixture::SetUp();
    ax = std::make_shared<platform::FakeAccessibility>();
    app.manage(std::make_shared<AccessibilityService>(AccessibilityService{ax}));
  }
  std::shared_ptr<platform::FakeAccessibility> ax;
};

TEST_F(FocusedElement, OnlyEditableFieldsThatAreNotPasswordsAreRead) {
  struct Case {
    platform::FakeAccessibility::Attributes focused;
    std::optional<std::string> value;
  };
  // The password case has an accepted role, so it is the subrole that rules it out; a missing role
  // is refused just like an unknown one.
  const std::vector<Case> cases = {
      {{{"AXRole", "AXTextField"}, {"AXValue", "hello"}}, "hello"},
      {{{"AXRole", "AXTextArea"}, {"AXValue", "area"}}, "area"},
      {{{"AXRole", "AXComboBox"}, {"AXValue", "combo"}}, "combo"},
      {{{"AXRole", "AXTextField"}, {"AXSubrole", "AXSecureTextField"}, {"AXValue", "secret"}}, std::nullopt},
      {{{"AXRole", "AXUnknown"}, {"AXValue", "button"}}, std::nullopt},
      {{{"AXValue", "no role"}}, std::nullopt},
  };
  ax->window = platform::FakeAccessibility::Attributes{{"AXTitle", "Notes"}};
  for (const auto& c : cases) {
    ax->focused = c.focused;
    auto [value, title] = focused_window_title(app);
    EXPECT_EQ(value, c.value);
    // The title is expected in each case: refusing the field's value does not suppress it.
    EXPECT_EQ(title, std::optional<std::string>("Notes"));
  }
}

TEST_F(FocusedElement, RefreshCapturesOnlyWithScreenContextAndStoresUpTo40) {
  (void)take_focus_context_words();
  ax->focused = platform::FakeAccessibility::Attributes{{"AXRole", "AXTextField"}, {"AXValue", "Kubernetes cluster"}};
  ax->window = platform::FakeAccessibility::Attributes{{"AXTitle", "Deploy - Editor"}};
  set_settings([](AppSettings& s) { s.screen_context = false; });
  // The refresh moves the generation on even with screen context off, although it then stores
  // nothing.
  const uint64_t g = FOCUS_CAPTURE_GENERATION;
  refresh_focus_context(app);
  EXPECT_EQ(FOCUS_CAPTURE_GENERATION, g + 1);
  EXPECT_TRUE(take_focus_context_words().empty());
  set_settings([](AppSettings& s) { s.screen_context = true; });
  refresh_focus_context(app);
  EXPECT_EQ(take_focus_context_words(), (V{"Kubernetes", "cluster", "Deploy", "Editor"}));

  V forty;
  for (int i = 0; i < 40; ++i) forty.push_back("term" + std::to_string(i));
  // With the list already full, the next refresh finds its four terms again but adds none, and the
  // earlier forty stay in order.
  store_focus_context(forty);
  refresh_focus_context(app);
  EXPECT_EQ(take_focus_context_words(), forty);
}

TEST_F(FocusedElement, ThePollLoopEndsWhenTheGenerationMoves) {
  set_settings([](AppSettings& s) { s.screen_context = true; });
  ax->focused = platform::FakeAccessibility::Attributes{{"AXRole", "AXTextField"}, {"AXValue", "x"}};
  // Incremented first, so that g is the current generation and the loop starts out valid.
  const uint64_t g = ++FOCUS_CAPTURE_GENERATION;
  std::thread poll([&] { focus_context_poll_loop(app, g); });
  // Moves the generation past g, which is what lets the loop end and the join return.
  refresh_focus_context(app);
  poll.join();  // returns after its current sleep
  EXPECT_GE(ax->captures, 1);
}

}  // namespace
}  // namespace tivok::testing
