// The rewrite guard: each check on the kind of bad rewrite it exists to catch.
#include <gtest/gtest.h>

#include <algorithm>

#include "formatter/guard.h"

namespace tivok::formatter {
namespace {

using Notes = std::vector<std::string>;

// Runs the rewrite guard on pairs of rules text and rewritten text, and compares the notes it
// returns with the expected ones. A table covers one check per case, while the later tests compare
// whole note lists, the effect of retractions, and the counting and word-splitting helpers. Notes
// go through this helper before most list comparisons, so expected lists with several notes must
// be written in string order. It works on its own copy, which leaves the caller's notes as they
// were.
Notes sorted(Notes n) {
  std::sort(n.begin(), n.end());
  return n;
}

// Each case looks at the notes of one check (by prefix); short texts also trip the length check.
TEST(RewriteGuard, NotesByCheck) {
  // Length ratios sit close to the limit on purpose: 17 characters against 10 give x1.70 and a
  // note, while 16 against 10 give none. For novel words, 3 new words out of 6 give 50%, but a
  // five-word rewrite with 4 new words gives no note.
  struct Case {
    // Matched against the start of each note, so "negation" picks up both negation-dropped and
    // negation-added.
    const char* check;
    const char* rules;
    const char* rewrite;
    const char* language;
    // An empty list means that this one check stays quiet, not that the rewrite passes. "4 5 6"
    // rewritten as "456" has no number-invented note, yet the same pair yields three
    // number-dropped notes in a later case.
    Notes notes;
  } cases[] = {
      {"answer-opener", "meet at five", "Sure, here it is: Meet at 5.", "en", {"answer-opener"}},
      {"answer-opener", "sure meet at five", "Sure, here it is: Meet at 5.", "en", {}},
      {"negation", "I can't come", "I can come", "en", {"negation-dropped 1->0"}},
      {"negation", "no wait I can come", "I can come", "en", {}},
      {"negation", "I can come", "I can't come", "en", {"negation-added 0->1"}},
      {"negation", "je viens", "je n'y vais pas", "fr", {"negation-added 0->2"}},
      {"negation", "ich komme nicht", "Ich komme.", "de", {"negation-dropped 1->0"}},
      {"number-invented", "meet at nine thirty", "Meet at 9:30.", "en", {}},
      {"number-invented", "meet at nine thirty", "Meet at 9:45.", "en", {"number-invented 9.45"}},
      {"number-invented", "first buy milk second call mom", "1. Buy milk\n2. Call mom", "en", {}},
      {"number-invented", "buy milk call mom", "Buy milk 2. Call mom", "en", {"number-invented 2"}},
      {"number-invented", "the code is 4 5 6", "The code is 456.", "en", {}},
      {"number-invented", "the code is four five six", "The code is 456.", "en", {}},
      {"number-invented", "the code is forty six", "The code is 406.", "en", {"number-invented 406"}},
      {"number-invented", "wir treffen uns um halb drei", "Wir treffen uns um 2:30.", "de", {}},
      {"number-dropped", "the code is 4 5 6", "The code is 456.", "en",
       {"number-dropped 4", "number-dropped 5", "number-dropped 6"}},
      {"currency", "five dollars", "$5", "en", {}},
      {"currency", "five dollars", "$5 dollars", "en", {}},
      {"currency", "$5", "$$5", "en", {"currency-duplicated 1->2"}},
      {"magnitude", "1 million users", "1,000,000 users", "en", {"magnitude-expanded million"}},
      {"magnitude", "1 million users", "1 million users", "en", {}},
      {"magnitude", "1000000 is 1 million", "1000000 is 1000000", "en", {}},
      {"novel", "alpha beta gamma delta", "alpha beta gamma omega sigma kappa", "en", {"novel-words 50%"}},
      {"novel", "alpha beta gamma delta", "alpha omega sigma kappa theta", "en", {}},
      {"too-long", "abcdefghij", "abcdefghijklmnopq", "en", {"too-long x1.70"}},
      {"too-long", "abcdefghij", "abcdefghijklmnop", "en", {}},
      {"empty", "", "   ", "en", {"empty"}},
  };
  for (const auto& c : cases) {
    auto v = guard::check_rewrite(c.rules, c.rewrite, c.language);
    // Compares against the full note list, not the picked one: a single note from some other check
    // must also make ok false.
    EXPECT_EQ(v.ok, v.notes.empty());
    Notes picked;
    for (const auto& n : v.notes)
      if (n.rfind(c.check, 0) == 0) picked.push_back(n);
    EXPECT_EQ(sorted(picked), c.notes) << c.rules << " -> " << c.rewrite;
  }
  // An empty rewrite runs no other check.
  EXPECT_EQ(guard::check_rewrite("I can't pay 5 dollars", "", "en").notes, (Notes{"empty"}));
  // Here the whole verdict counts, so the text is long enough for no length note, and the spoken
  // "nine thirty" has to account for 9:30.
  EXPECT_TRUE(guard::check_rewrite("please remember to meet me at the station at nine thirty",
                                  "Please remember to meet me at the station at 9:30.", "en")
                  .ok);
}

TEST(RewriteGuard, DroppedNumbersAndRetractions) {
  auto v = guard::check_rewrite("call me at 555 1234", "Call me.", "en");
  // The order is that of strings, not of numbers: "1234" comes before "555" because '1' sorts
  // before '5'.
  EXPECT_EQ(sorted(v.notes), (Notes{"number-dropped 1234", "number-dropped 555"}));
  // The same loss of both numbers is accepted once the speaker says "scratch that".
  EXPECT_TRUE(guard::check_rewrite("call me at 555 1234 scratch that", "Call me.", "en").ok);
  // A decimal comma and a decimal point count as the same number, so 1,5 is neither dropped nor
  // replaced by an invented 1.5.
  EXPECT_TRUE(guard::check_rewrite("it costs 1,5 euros", "It costs 1.5 euros.", "de").ok);
}

TEST(RewriteGuard, TooShortNeedsLongRulesTextAndDependsOnRetractions) {
  const std::string rules(100, 'a');
  const std::string rewrite(30, 'a');
  EXPECT_EQ(guard::check_rewrite(rules, rewrite, "en").notes, (Notes{"too-short x0.30"}));
  // "i mean" is a retraction and adds to the length: 106 content characters, ratio 0.28.
  EXPECT_TRUE(guard::check_rewrite(rules + " i mean", rewrite, "en").ok);
  // The ratio is only 3/30 = 0.10, lower than the 0.30 noted above, but a rules text of 30
  // characters is too short for the check to apply.
  EXPECT_TRUE(guard::check_rewrite(std::string(30, 'a'), "aaa", "en").ok);
}

TEST(RewriteGuard, Helpers) {
  EXPECT_EQ(guard::count_negations("Don't do it, never", "en"), 2u);
  // The negation words depend on the language: an English "Don't" counts for nothing in German.
  EXPECT_EQ(guard::count_negations("Don't", "de"), 0u);
  EXPECT_EQ(guard::count_negations("NO ninguno", "es"), 2u);
  // Both spellings fold into "1.5", and the set keeps a single entry for them.
  EXPECT_EQ(guard::digit_numbers("1,5 and 1.5 and 7"), (std::unordered_set<std::string>{"1.5", "7"}));
  // The curly apostrophe becomes a straight one, so both spellings of "it's" compare equal;
  // letters are lowered and outer punctuation goes, but ß stays as it is.
  EXPECT_EQ(guard::word_list("It\u2019s 5 O'Clock, Straße!"), (std::vector<std::string>{"it's", "5", "o'clock", "straße"}));
}

}  // namespace
}  // namespace tivok::formatter
