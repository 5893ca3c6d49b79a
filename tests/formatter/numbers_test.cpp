// English number words, years, clock times, percent, digit runs and dollars.
#include <gtest/gtest.h>

#include "formatter/numbers.h"
#include "formatter/rules.h"

namespace tivok::formatter {
namespace {

// Runs English phrases through convert_english alone, then a few through apply_rules, where
// capitals and the verbatim switch also act. Many rows differ from a neighbour by one word, which
// shows the context a conversion depends on. A change to one rule can therefore break rows that
// seem to belong to another.
TEST(EnglishNumbers, Conversions) {
  // Clock times need a word such as "at" or "by" in front: "by five fifteen" gives "5:15", but
  // "five fifteen" alone stays. Cents are padded to two digits, so five cents after 3 dollars
  // makes "$3.05".
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"one hundred and five", "105"},
      {"twenty and five", "20 and five"},
      {"two thousand and five", "2005"},
      {"eleven hundred", "1,100"},
      {"one thousand fifty", "1,050"},
      {"one thousand", "1,000"},
      {"nineteen hundred", "1,900"},
      {"two million", "2,000,000"},
      {"two thousand twenty four", "2024"},
      {"twenty-five", "25"},
      {"twenty, five", "20, five"},
      {"Twenty Five", "25"},
      {"a hundred people", "a hundred people"},
      {"thousand", "thousand"},
      {"one hundred people", "100 people"},
      {"twenty first", "twenty first"},
      {"the twenty-first century", "the twenty-first century"},
      {"seven", "seven"},
      {"one of the", "one of the"},
      {"seven percent", "7%"},
      {"twelve", "12"},
      {"nineteen eighty four", "1984"},
      {"twenty twenty", "2020"},
      {"meet at five thirty", "meet at 5:30"},
      {"at eleven thirty", "at 11:30"},
      {"eleven thirty", "1130"},
      {"by five fifteen", "by 5:15"},
      {"five fifteen", "five fifteen"},
      {"at ten oh five", "at 10 oh five"},
      {"one two three four", "one two three four"},
      {"1 2 3 4", "1234"},
      {"1 2 3", "1 2 3"},
      {"one hundred and, five", "100 and, five"},
      {"5 percent and 5 per cent", "5% and 5%"},
      {"5 Percent", "5 Percent"},
      {"twenty five dollars and fifty cents", "$25.50"},
      {"3 dollars and five cents", "$3.05"},
      {"1 dollar and 1 cent", "$1.01"},
      {"5 million dollars", "$5 million"},
      {"20 bucks", "$20"},
      {"1,000 dollars", "$1,000"},
      {"five dollars", "five dollars"},
      {"5 dollar", "5 dollar"},
      {"no numbers at all", "no numbers at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbers::convert_english(c.text), c.expected) << c.text;
}

TEST(EnglishNumbers, HugeRunsStayInWords) {
  std::string run = "nine";
  // Nine multiplied by 100 twelve times is 9 followed by 24 zeros, more than 64 bits can hold, so
  // the whole run must come back unchanged.
  for (int i = 0; i < 12; ++i) run += " hundred";
  EXPECT_EQ(numbers::convert_english(run), run);
}

TEST(EnglishNumbers, ThroughTheRulesPass) {
  EXPECT_EQ(rules::apply_rules("it costs twenty five dollars and fifty cents", "en", false), "It costs $25.50");
  // With verbatim on, the number stays in words although the first letter is still raised.
  EXPECT_EQ(rules::apply_rules("my grocery list is twenty five eggs", "en", true), "My grocery list is twenty five eggs");
  EXPECT_EQ(rules::apply_rules("zwanzig", "de", false), "Zwanzig");
}

}  // namespace
}  // namespace tivok::formatter
