// Italian, Dutch, Portuguese and Polish number words become digits.
#include <gtest/gtest.h>

#include "formatter/numbers_eu.h"

namespace tivok::formatter {
namespace {

using numbers_eu::EuNumberKind;

// Checks the European number words at three depths: whole sentences through convert_numbers,
// single words through segment with one language's table, and hand-built token lists through
// evaluate. Words are cut into typed tokens, and a token list is either a valid number with a
// value or no number at all. The tables pair rows that convert with near neighbours that must stay
// as they are. The failing row's text, word or index goes into the message.
struct Case {
  const char* language;
  const char* text;
  const char* expected;
};

TEST(EuropeanNumbers, ConvertsRunsOfNumberWords) {
  // Small numbers alone stay words, so "tre mele" is kept, but a percent word turns the same "tre"
  // into "3%". Results from 1900 to 2099 are written plain like years, hence "2000" and "2023"
  // beside "3.000" and "2.500". A space or hyphen joins words into one number, while a comma ends
  // the run: "venti, tre" gives "20, tre".
  const Case cases[] = {
      {"it", "tre mele", "tre mele"},
      {"it", "tre per cento", "3%"},
      {"it", "per cento", "per cento"},
      {"it", "mille", "mille"},
      {"pt", "mil", "mil"},
      {"pl", "tysiąc", "tysiąc"},
      {"nl", "miljoen", "miljoen"},
      {"it", "duemila", "2000"},
      {"it", "tremila", "3.000"},
      {"it", "duemila cinquecento", "2.500"},
      {"it", "duemilaventitré", "2023"},
      {"it", "ventitré", "23"},
      {"it", "venti tre", "23"},
      {"it", "venti-tre", "23"},
      {"it", "venti, tre", "20, tre"},
      {"it", "ventuno trentotto", "21 38"},
      {"it", "centottanta gradi", "180 gradi"},
      {"it", "millenovecentottantaquattro", "1984"},
      {"it", "Ho Trentadue anni", "Ho 32 anni"},
      {"it", "sono cinque per cento", "sono 5%"},
      {"it", "un milione di persone", "1.000.000 di persone"},
      {"pt", "vinte e três", "23"},
      {"pt", "vinte e", "20 e"},
      {"pt", "mil novecentos e oitenta e quatro", "1984"},
      {"pt", "trezentos e vinte reais", "320 reais"},
      {"pt", "cinco por cento", "5%"},
      {"pt", "dois mil e quinhentos", "2.500"},
      {"nl", "een", "een"},
      {"nl", "eenentwintig", "21"},
      {"nl", "tweeëntwintig", "22"},
      {"nl", "vijfhonderd euro", "500 euro"},
      {"nl", "drieduizend", "3.000"},
      {"nl", "tien procent", "10%"},
      {"pl", "sto dwadzieścia trzy", "123"},
      {"pl", "dwanaście tysięcy", "12\u00A0000"},
      {"pl", "dwa tysiące", "2000"},
      {"pl", "pięć procent", "5%"},
      {"pl", "5 procentów", "5%"},
      {"pl", "dwa", "dwa"},
      {"en", "twenty three", "twenty three"},
  };
  // The "en" row goes through the same call and must come back untouched, since this converter has
  // no English words.
  for (const auto& c : cases)
    EXPECT_EQ(numbers_eu::convert_numbers(c.text, c.language), c.expected) << c.language << ": " << c.text;
}

TEST(EuropeanNumbers, SegmentationHonoursElisionAndTableOrder) {
  const auto& it = numbers_eu::table_for("it");
  struct Seg {
    const char* word;
    std::vector<uint64_t> values;  // empty: no segmentation
  } cases[] = {
      {"ventuno", {20, 1}},
      {"ventotto", {20, 8}},
      {"ventitré", {20, 3}},
      {"centottanta", {100, 80}},
      {"ventdue", {}},          // elided tens only before "un" or "otto"
      {"centdue", {}},          // "cent" only before "ott"
      {"millenovecento", {1000, 9, 100}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // The vector starts with an unrelated token to show that segment appends: "ventuno" must leave
    // 7, 20, 1.
    std::vector<numbers_eu::EuToken> tokens = {{EuNumberKind::Unit, 7}};
    const bool ok = numbers_eu::segment(c.word, it, tokens);
    // An empty value list alone does not mean failure. The row for "" has no values either, yet
    // must succeed and add nothing, so the word's length tells the two apart.
    if (c.values.empty() && std::string_view(c.word).size() > 0) {
      EXPECT_FALSE(ok) << c.word;
      EXPECT_EQ(tokens.size(), 1u) << c.word;  // left as it was
      continue;
    }
    ASSERT_TRUE(ok) << c.word;
    // Stops the test on a wrong count, because the loop below would otherwise read past the end of
    // tokens.
    ASSERT_EQ(tokens.size(), c.values.size() + 1) << c.word;
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(tokens[i + 1].value, c.values[i]) << c.word;
  }
  std::vector<numbers_eu::EuToken> dutch;
  // Dutch puts the unit first, so the word splits into "een", "en" and "twintig", with the joining
  // "en" as a token of its own.
  ASSERT_TRUE(numbers_eu::segment("eenentwintig", numbers_eu::table_for("nl"), dutch));
  ASSERT_EQ(dutch.size(), 3u);
  EXPECT_EQ(dutch[1].kind, EuNumberKind::Connector);
}

TEST(EuropeanNumbers, EvaluationGrammar) {
  using K = EuNumberKind;
  // In the first row 2 times 1000 plus 20 plus 3 makes 2023. Parts must shrink within a group, so
  // a hundred after a ten is refused, and so is a second unit or thousand.
  struct Eval {
    std::vector<numbers_eu::EuToken> tokens;
    bool valid;
    uint64_t value;
  } cases[] = {
      {{{K::Unit, 2}, {K::Thousand, 1000}, {K::Tens, 20}, {K::Unit, 3}}, true, 2023},
      {{{K::Unit, 1}, {K::Connector, 0}, {K::Tens, 20}}, true, 21},
      {{{K::Unit, 5}, {K::HundredMultiplier, 100}}, true, 500},
      {{{K::HundredMultiplier, 100}, {K::Tens, 80}}, true, 180},
      {{{K::Teen, 12}, {K::Thousand, 1000}}, true, 12000},
      {{{K::Thousand, 1000}}, true, 1000},
      {{{K::Unit, 1}, {K::Million, 1000000}}, true, 1000000},
      {{{K::Unit, 3}, {K::Unit, 4}}, false, 0},
      {{{K::Tens, 20}, {K::Teen, 12}}, false, 0},
      {{{K::Unit, 1}, {K::Connector, 0}}, false, 0},  // pending connector
      {{{K::Tens, 20}, {K::Connector, 0}, {K::Tens, 30}}, false, 0},
      {{{K::Thousand, 1000}, {K::Thousand, 1000}}, false, 0},
      {{{K::Tens, 20}, {K::Hundreds, 300}}, false, 0},
      {{{K::Tens, 20}, {K::HundredMultiplier, 100}}, false, 0},
      {{}, false, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto [valid, value] = numbers_eu::evaluate(cases[i].tokens);
    EXPECT_EQ(valid, cases[i].valid) << "case " << i;
    // The 0 in refused rows is only a filler, so the value is compared for accepted lists alone.
    if (valid) EXPECT_EQ(value, cases[i].value) << "case " << i;
  }
}

TEST(EuropeanNumbers, LongCompoundsAreBounded) {
  // Joined runs over 40 bytes are not segmented; the words stay.
  const std::string many = "tre tre tre tre tre tre tre tre tre tre tre tre tre tre";
  // Fourteen words of three letters come to 42 bytes even without their spaces.
  EXPECT_EQ(numbers_eu::convert_numbers(many, "it"), many);
  // This single word has 44 bytes and stays, while its first 24 bytes alone convert in the next
  // check.
  EXPECT_EQ(numbers_eu::convert_numbers("novecentonovantanovemilanovecentonovantanove", "it"),
            "novecentonovantanovemilanovecentonovantanove");
  EXPECT_EQ(numbers_eu::convert_numbers("novecentonovantanovemila", "it"), "999.000");
}

}  // namespace
}  // namespace tivok::formatter
