// Number words read as the numbers they may mean; digit pieces; length without number words.
#include <gtest/gtest.h>

#include "formatter/numwords.h"

namespace tivok::formatter {
namespace {

using Set = std::set<std::string>;

// Checks how number words are read when their meaning is open: word_number_set returns every
// reading it accepts, as digit strings without order or repeats. The later tests take the steps
// apart, with German compounds, ordinal endings and the classing of one word, then cover numbers
// already written in digits and the length of the text that is left.
TEST(NumberWords, CandidateSets) {
  // Parts are kept beside the whole, so "twenty five" gives 20, 5 and 25. "nine thirty" also gives
  // 930, the digits set side by side.
  struct Case {
    const char* text;
    const char* language;
    Set expected;
  } cases[] = {
      {"twenty five", "en", {"5", "20", "25"}},
      {"nine thirty", "en", {"9", "30", "930"}},
      {"three thousand two hundred five", "en", {"2", "3", "5", "205", "3000", "3205"}},
      {"nineteen eighty four", "en", {"4", "19", "80", "84", "1984"}},
      {"forty six", "en", {"6", "40", "46"}},
      {"half", "en", {"30", "5"}},
      {"a quarter past", "en", {"15", "45"}},
      {"one hundred", "en", {"1", "100"}},
      {"two million", "en", {"2", "2000000"}},
      {"the sixth and fourth", "en", {"4", "6", "64", "604"}},
      {"halb drei", "de", {"30", "5", "3", "2"}},
      {"dreiundzwanzig", "de", {"23"}},
      {"zweihundertfünfundzwanzig", "de", {"225"}},
      {"die vierte", "de", {"4"}},
      {"zwanzigste", "de", {"20"}},
      {"zweiundzwei", "de", {}},
      {"quatre vingt dix", "fr", {"4", "10", "20", "90"}},
      {"le cinquième", "fr", {"5"}},
      {"veinticinco", "es", {"25"}},
      {"doscientos cinco", "es", {"5", "200", "205"}},
      // Languages without words of their own read English.
      {"twenty five", "it", {"5", "20", "25"}},
      {"ventisette", "it", {}},
      {"no numbers here", "en", {}},
      {"and five", "en", {"5"}},
  };
  // Sets are compared for equality, so a surplus reading fails just like a missing one.
  for (const auto& c : cases) EXPECT_EQ(numwords::word_number_set(c.text, c.language), c.expected) << c.text;
}

TEST(NumberWords, SpokenDigitRunsGiveEveryStretch) {
  Set got = numwords::word_number_set("five five five one two", "en");
  // Only membership is tested here, so further readings are allowed. From the digits 5 5 5 1 2,
  // "551" is the stretch from the second to the fourth.
  for (const char* s : {"1", "2", "5", "55", "555", "5551", "55512", "12", "512", "5512", "551", "51"})
    EXPECT_TRUE(got.count(s)) << s;
}

TEST(NumberWords, GermanCompoundsAndOrdinalEndings) {
  struct Case {
    const char* word;
    // No value means the word is not a number, which keeps a refusal apart from a zero.
    std::optional<uint64_t> value;
  } cases[] = {
      {"dreitausendvierhundert", 3400}, {"zweihunderttausend", 200000}, {"neunundneunzig", 99},
      {"tausend", 1000},  {"hundertzehn", 110}, {"zweiundzwei", std::nullopt}, {"elfhundert", 1100},
      {"zwölfundzwanzig", std::nullopt}, {"", std::nullopt},
  };
  // "dreitausendvierhundert" is 3 times 1000 plus 4 times 100. "zweiundzwei" is refused because a
  // ten must follow "und".
  for (const auto& c : cases) EXPECT_EQ(numwords::parse_german_compound(c.word), c.value) << c.word;
  EXPECT_EQ(numwords::strip_ordinal_suffix("vierte", numwords::OrdinalLanguage::German), "vier");
  // The word is nothing but an ending, so it is returned whole and not cut to an empty string.
  EXPECT_EQ(numwords::strip_ordinal_suffix("ste", numwords::OrdinalLanguage::German), "ste");
  EXPECT_EQ(numwords::strip_ordinal_suffix("deuxième", numwords::OrdinalLanguage::French), "deux");
  // Stripping looks at the ending alone and cuts "math" too. The check below shows that
  // classify_word still finds no number in it.
  EXPECT_EQ(numwords::strip_ordinal_suffix("math", numwords::OrdinalLanguage::English), "ma");
  EXPECT_FALSE(numwords::classify_word("math", "en").has_value());
  // Twenty nines do not fit in 64 bits and must give no value, not a wrapped one. The next check
  // takes the largest value that fits.
  EXPECT_FALSE(numwords::classify_word("99999999999999999999", "en").has_value());
  EXPECT_EQ(numwords::classify_word("18446744073709551615", "en"),
            (numwords::NumberToken{numwords::TokenKind::Number, UINT64_MAX}));
}

TEST(NumberWords, DigitGroups) {
  using Groups = std::vector<std::vector<std::string>>;
  // Each inner list is one written number cut into its pieces. Leading zeros go, so "007" gives
  // "7" and the "000" in "1,000.50" gives "0". In "0.500" the point before three digits is taken
  // as a thousands mark, which leaves "0500".
  struct Case {
    const char* text;
    Groups expected;
  } cases[] = {
      {"1,000,000", {{"1000000"}}},
      {"at 3:05", {{"3", "5"}}},
      {"1.5", {{"1", "5"}}},
      {"0.500", {{"0500"}}},
      {"1,000.50", {{"1", "0", "50"}}},
      {"7, then 8.", {{"7"}, {"8"}}},
      {"007", {{"7"}}},
      {"no digits", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(numwords::digit_groups(c.text), c.expected) << c.text;
}

TEST(NumberWords, ContentLength) {
  // The letters of "I", "have" and "cats" make 1 + 4 + 4; spaces and number words do not count.
  EXPECT_EQ(numwords::content_length("I have twenty five cats"), 9u);
  // Length is in characters: "Äpfel" counts 5 although it takes six bytes in UTF-8.
  EXPECT_EQ(numwords::content_length("zwanzig Äpfel"), 5u);
  EXPECT_EQ(numwords::content_length(""), 0u);
  EXPECT_EQ(numwords::replace_either_char("1,000.5", ',', '.', ""), "10005");
}

}  // namespace
}  // namespace tivok::formatter
