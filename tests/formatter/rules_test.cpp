// The rules pass's own steps, in order, by language and mode.
#include <gtest/gtest.h>

#include "formatter/rules.h"
#include "formatter/urls.h"

namespace tivok::formatter {
namespace {

// One run of the whole pass, so the expected text shows the combined effect of its steps and not
// of one step alone.
struct Case {
  const char* text;
  const char* language;
  bool verbatim;
  const char* expected;
};

TEST(RulesPass, OwnStepsByLanguage) {
  // A repeat is dropped when a comma separates the two words, ignoring case and keeping the first
  // spelling: "The, THE cat" gives "The cat". Without the comma, "the the cat" keeps both words.
  const Case cases[] = {
      {"", "en", false, ""},
      {"The, the cat", "en", false, "The cat"},
      {"The, THE cat", "de", false, "The cat"},
      {"the, a cat", "en", false, "The, a cat"},
      {"the the cat", "en", false, "The the cat"},
      {"und, und dann die, die Katze", "de", true, "Und dann die Katze"},
      // The Spanish "eh".
      {"eh, vamos a la playa", "es", false, "Vamos a la playa"},
      {"hola eh, amigo", "es", false, "Hola amigo"},
      {"¿eh, qué pasa", "es", false, "¿Qué pasa?"},
      {"hola eh, amigo", "fr", false, "Hola eh, amigo"},
      // White space and line capitals.
      {"  hello   world \t \nsecond\tline  ", "en", false, "Hello world\nSecond\tline"},
      {"- item one\n\nértek", "fr", false, "- Item one\n\nÉrtek"},
      // The English filler phrase, only in English and not verbatim.
      {"I mean, you know, it works", "en", false, "I mean it works"},
      {"the thing, you know, is", "en", false, "The thing is"},
      {"it was like, you know, great", "en", false, "It was great"},
      {"you know, it works", "en", false, "You know, it works"},
      {"I mean, you know, it works", "en", true, "I mean, you know, it works"},
      {"I mean, you know, it works", "de", false, "I mean, you know, it works"},
      // Reel.
      {"post it as an instagram real", "en", false, "Post it as an instagram Reel"},
      {"Instagram real", "en", false, "Instagram Reel"},
      {"FB reals today", "en", false, "FB Reels today"},
      {"insta reals", "en", false, "Insta Reels"},
      {"facebook real estate", "en", false, "Facebook real estate"},
      {"a real deal", "en", false, "A real deal"},
      {"Instagram real", "en", true, "Instagram real"},
      // Addresses run in every language; the mark spacing then splits them, and the
      // formatter's final address pass joins them again.
      {"schreib an anna at example dot org", "de", false, "Schreib an anna@example. Org"},
  };
  // The language and mode go into the message because the same text appears in several rows with
  // different results.
  for (const auto& c : cases)
    EXPECT_EQ(rules::apply_rules(c.text, c.language, c.verbatim), c.expected)
        << c.text << " [" << c.language << (c.verbatim ? ", verbatim" : "") << "]";
}

// The order matters: the mark spacing in the rules pass breaks an address after its dot and
// capitalises the ending, so the address pass has to run on that output. The ending becomes lower
// case again, while the A of "Anna" from the line capital stays.
TEST(RulesPass, FinalAddressPassRejoinsSplitAddresses) {
  EXPECT_EQ(urls::apply_spoken_urls(rules::apply_rules("anna at example dot org", "en", false)), "Anna@example.org");
  EXPECT_EQ(urls::apply_spoken_urls(rules::apply_rules("see example.com", "fr", false)), "See example.com");
}

// Each line is handled by itself, and a leading "- " is skipped to reach the first letter. "-x"
// has no space after the dash and "1 two" starts with a digit, so both stay as they are.
TEST(RulesPass, CapitalizeLines) {
  // Full Unicode upper case applies, so one letter can become two: "ßtraße" turns into "SStraße".
  struct LineCase {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"- ", "- "},
      {"-x", "-x"},
      {"a\n- b\n\nc", "A\n- B\n\nC"},
      {"ßtraße", "SStraße"},
      {"ǆungla", "Ǆungla"},
      {"1 two", "1 two"},
      {"\n", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rules::capitalize_lines(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tivok::formatter
