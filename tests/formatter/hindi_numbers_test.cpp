// Hindi number words become digits with Indian grouping; round numbers join the number after them.
#include <gtest/gtest.h>

#include "formatter/hindi_numbers.h"
#include "formatter/numbers.h"
#include "formatter/rules.h"

namespace tivok::formatter {
namespace {

// Checks the conversion of Hindi number words to digits, from the text converter down to the digit
// parser and the grouping it relies on for large values, and then the full rules pass. Number
// words are first turned into figures, and a second pass joins a round figure with a smaller one
// after it. Lone words up to ten stay as words.
TEST(HindiNumbers, NumberWordsAndRoundNumberJoins) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"पच्चीस", "25"},
      {"दो सौ पचास", "250"},
      {"पाँच लाख पचास हज़ार", "5,50,000"},
      {"तीन करोड़।", "3,00,00,000।"},
      {"सौ", "100"},
      {"हज़ार", "1000"},
      {"एक", "एक"},
      {"दस", "दस"},
      {"दो तीन", "दो तीन"},
      {"ग्यारह", "11"},
      {"ज़ीरो", "ज़ीरो"},
      {"पाँच, छह", "पाँच, छह"},
      {"(सौ)", "100"},
      {"एक लाख", "1,00,000"},
      {"निन्यानवे हज़ार नौ सौ निन्यानवे", "99999"},
      {"मेरे पास पच्चीस\nकिताबें हैं", "मेरे पास 25\nकिताबें हैं"},
      {"पच्चीस\nसौ रुपये", "2500 रुपये"},
      {"दो\nसौ", "200"},
      {"दो हज़ार पच्चीस में", "2025 में"},
      // Two plain number words in a row are two numbers, never their sum.
      {"बीस पच्चीस", "20 25"},
      {"पाँच छह", "पाँच छह"},
      {"बीस पाँच", "20 पाँच"},
      {"दो सौ पचास पाँच", "250 पाँच"},
      // The second pass.
      {"2000 25", "2025"},
      {"1500 50", "1550"},
      {"2000 250", "2250"},
      {"1500 250", "1500 250"},
      {"2000 और 25", "2000 और 25"},
      {"100 5", "100 5"},
      {"2000 25.", "2025."},
      {"2,000 25", "2025"},
      {"2000 सन 25", "2025"},
      {"2000 1,5", "2000 1,5"},
      {"2000 0", "2000 0"},
      {"बीस सौ पच्चीस", "2025"},
  };
  // A multiplier scales the number before it and the parts add up: 5 × 1,00,000 + 50 × 1,000 gives
  // 5,50,000. The second pass joins only what fits in the trailing zeros: 1500 takes 50 and
  // becomes 1550, but 250 needs three places and stays apart. A line break does not stop a number,
  // and commas appear in the results only from 1,00,000 up.
  for (const auto& c : cases) EXPECT_EQ(hindi_numbers::convert(c.text), c.expected) << c.text;
}

TEST(HindiNumbers, ParseDigits) {
  using R = std::optional<std::pair<uint64_t, std::string>>;
  // The result pairs the value, without its commas, with the punctuation that followed the digits,
  // so a caller can put that back.
  EXPECT_EQ(hindi_numbers::parse_digits("5,000."), (R{{5000, "."}}));
  EXPECT_EQ(hindi_numbers::parse_digits("+12।"), (R{{12, "।"}}));
  // Group sizes are not checked; a comma only needs a digit on both sides, which is why the next
  // two inputs fail.
  EXPECT_EQ(hindi_numbers::parse_digits("1,2,3"), (R{{123, ""}}));
  EXPECT_EQ(hindi_numbers::parse_digits(",5"), std::nullopt);
  EXPECT_EQ(hindi_numbers::parse_digits("5,,0"), std::nullopt);
  EXPECT_EQ(hindi_numbers::parse_digits("12a"), std::nullopt);
  EXPECT_EQ(hindi_numbers::parse_digits("."), std::nullopt);
  // Twenty nines exceed the largest 64-bit value, 18446744073709551615, and must give no result
  // instead of a wrapped number.
  EXPECT_EQ(hindi_numbers::parse_digits("99999999999999999999"), std::nullopt);
}

TEST(HindiNumbers, IndianGrouping) {
  struct Case {
    uint64_t value;
    const char* expected;
  } cases[] = {{0, "0"},           {999, "999"},         {1000, "1,000"},          {99999, "99,999"},
               {100000, "1,00,000"}, {1234567, "12,34,567"}, {10000000, "1,00,00,000"},
               {18446744073709551615ULL, "1,84,46,74,40,73,70,95,51,615"}};
  // The last three digits form one group and the rest go in pairs: 1234567 splits into 12, 34 and
  // 567. This function groups from 1,000 up, whereas the converter above leaves 99999 without a
  // comma.
  for (const auto& c : cases) EXPECT_EQ(numbers::group_indian(c.value), c.expected) << c.value;
}

TEST(HindiNumbers, InTheRulesPass) {
  EXPECT_EQ(rules::apply_rules("मुझे पच्चीस किताबें चाहिए", "hi", false), "मुझे 25 किताबें चाहिए");
  // With the last argument true, the number word stays as spoken.
  EXPECT_EQ(rules::apply_rules("मुझे पच्चीस किताबें चाहिए", "hi", true), "मुझे पच्चीस किताबें चाहिए");
}

}  // namespace
}  // namespace tivok::formatter
