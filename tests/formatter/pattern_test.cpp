// Pattern conventions of the rule passes: Unicode classes, caseless folding, leftmost-first
// alternation, matching at a position, and the replacement templates.
#include <gtest/gtest.h>

#include "formatter/pattern.h"
#include "formatter/strings.h"
#include "formatter/text.h"

namespace tivok::formatter {
namespace {

TEST(Pattern, ReplacementTemplates) {
  struct Case {
    const char* pattern;
    const char* subject;
    const char* templ;
    const char* expected;
  } cases[] = {
      {"(\\d+) percent", "take 5 percent", "$1%", "take 5%"},
      {"(\\d+) dollars", "5 dollars", "$$$1", "$5"},
      {"(a)(b)?c", "ac abc", "[$1|$2]", "[a|] [a|b]"},
      {"(a)", "a", "$1x", ""},  // "$1x" names group "1x", which does not exist
      {"(a)", "a", "$ end", "$ end"},
      {"(x)(y)(z)(w)(v)(u)(t)(s)(r)(q)(p)", "xyzwvutsrqp", "$11-$1", "p-x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Pattern(c.pattern).replace_all(c.subject, c.templ), c.expected) << c.pattern << " / " << c.templ;
}

TEST(Pattern, UnicodeClassesAndCaseFolding) {
  // Unicode word boundaries and letters.
  EXPECT_EQ(Pattern("\\bé\\w+\\b").replace_all("café éclair", "X"), "café X");
  EXPECT_EQ(Pattern("\\p{L}+").replace_all("Grüße 42", "W"), "W 42");
  EXPECT_EQ(Pattern("\\s+").replace_all("a\u00a0\u2003b", " "), "a b");
  // Simple case folding: Kelvin sign folds to k, Σ matches σ and ς.
  EXPECT_TRUE(Pattern("(?i)^kelvin$").matches("\u212Aelvin"));
  EXPECT_TRUE(Pattern("(?i)^σς$").matches("ΣΣ"));
  EXPECT_TRUE(Pattern("(?i)^straße$").matches("STRAßE"));
}

TEST(Pattern, LeftmostFirstAlternationAndFirstReplacement) {
  EXPECT_EQ(Pattern("new|new line").replace_all("new line", "X"), "X line");
  EXPECT_EQ(Pattern("a").replace_first("banana", "o"), "bonana");
  EXPECT_EQ(Pattern("z").replace_first("banana", "o"), "banana");
}

TEST(Pattern, MatchingAtAPositionAnchorsTheSlice) {
  Pattern p("^two");
  EXPECT_FALSE(p.find("one two").has_value());
  auto m = p.find_at("one two", 4);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->begin(), 0u);
  EXPECT_EQ(m->whole(), "two");
  // A search from a start offset keeps "^" at the text's start.
  EXPECT_FALSE(p.find("one two", 4).has_value());
  EXPECT_EQ(Pattern("two").find("one two", 4)->begin(), 4u);
}

TEST(Pattern, MarksAreWordCharacters) {
  // Devanagari vowel signs and virama, and combining accents, belong to their word.
  struct Case {
    const char* pattern;
    const char* text;
    std::vector<std::string> matches;
  } cases[] = {
      {R"(\bसूची\b)", "की सूची दूध", {"सूची"}},
      {R"(\w+)", "की सूची", {"की", "सूची"}},
      {R"(\bप\b)", "पिता", {}},
      {R"(\W+)", "की सूची", {" "}},
      {R"([^\w]+)", "की, सूची", {", "}},
      {R"(\bcafe\b)", "cafe\u0301 cafe", {"cafe"}},
      {R"(\bé)", "\u0301é", {}},
      {R"(\Q\b\E)", "a\\bc", {"\\b"}},
      {R"([\]\w]+)", "]x", {"]x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& m : Pattern(c.pattern).find_all(c.text)) got.emplace_back(m.whole());
    EXPECT_EQ(got, c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(Utf8, DecodingAndEncoding) {
  EXPECT_EQ(text::to_u32("aé€😀"), std::u32string(U"aé€😀"));
  EXPECT_EQ(text::to_utf8(U"aé€😀"), "aé€😀");
  // Bad bytes, overlong forms and encoded surrogates each become U+FFFD.
  EXPECT_EQ(text::to_u32("a\xFF" "b"), std::u32string(U"a\uFFFDb"));
  EXPECT_EQ(text::to_u32("\xC0\xAF"), std::u32string(U"\uFFFD\uFFFD"));
  EXPECT_EQ(text::to_u32("\xED\xA0\x80").front(), U'\uFFFD');
  EXPECT_EQ(text::to_u32("\xE2\x82"), std::u32string(U"\uFFFD\uFFFD"));
  EXPECT_EQ(text::to_utf8(std::u32string(1, char32_t(0xD800))), "\uFFFD");
  EXPECT_EQ(text::to_utf8(std::u32string(1, char32_t(0x110000))), "\uFFFD");
  EXPECT_EQ(strings::trim("\u00A0\u3000 x y \n\u2029"), "x y");
  EXPECT_EQ(strings::trim_end("x\u00A0"), "x");
  EXPECT_EQ(strings::upper_first("ßa"), "SSa");
}

TEST(Pattern, EmptyMatchesStepWholeCharacters) {
  EXPECT_EQ(Pattern("x*").replace_all("äb", "-"), "-ä-b-");
  EXPECT_FALSE(Pattern::try_compile("(unclosed").has_value());
}

}  // namespace
}  // namespace tivok::formatter
