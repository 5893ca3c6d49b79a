// Transducer tokens to words and segments, and the white-space clean-up of their text.
#include <gtest/gtest.h>

#include "decode/space_cleanup.h"
#include "parakeet/segments.h"

namespace {

namespace pk = asr_onnx::parakeet;
using asr_onnx::decode::cleanup_spaces;

const std::string kMark = "\xE2\x96\x81";

std::vector<pk::TimedWord> words_of(const pk::TimestampedResult& r) { return pk::group_words(pk::timed_tokens(r)); }

std::vector<std::string> texts(const std::vector<pk::TimedWord>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

TEST(SpaceCleanup, KeepsOneSpaceOnlyBeforeAWord) {
  const std::pair<std::string, std::string> cases[] = {
      {" Hello, world.", "Hello, world."},
      {" Hello , world .", "Hello, world."},
      {"  two", " two"},  // only the very first character goes at the start
      {"a  b", "a b"},
      {"a\tb", "a b"},  // any white space before a word becomes one space
      {"end ", "end"},
      {"so ?", "so?"},
      {"a \xE2\x80\x83" "b", "a b"},        // an em space is white space
      {"x \xC3\xA9t\xC3\xA9", "x \xC3\xA9t\xC3\xA9"},  // letters beyond ASCII are word characters
      {"x \xD9\xA3", "x \xD9\xA3"},          // so are other digits
      {"x \xCC\x81", "x \xCC\x81"},          // and combining marks
      {"x _y", "x _y"},
      {"x \xE2\x80\x94 y", "x\xE2\x80\x94 y"},  // a dash is not
      {"", ""},
      {" ", ""},
      {"\xC3 broken", "\xC3 broken"},  // not UTF-8: unchanged
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanup_spaces(in), want) << in;
}

TEST(ParakeetSegments, TokensEndWhereTheNextStarts) {
  const pk::TimestampedResult r{"", {0.24f, 0.40f, 0.48f}, {" a", "b", " "}};
  const auto t = pk::timed_tokens(r);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_FLOAT_EQ(t[0].end, 0.40f);
  EXPECT_FLOAT_EQ(t[1].end, 0.48f);
  EXPECT_FLOAT_EQ(t[2].end, 0.48f + 0.05f);
  EXPECT_FALSE(t[0].blank);
  EXPECT_TRUE(t[2].blank);
  // Fewer times than pieces: only the timed ones count.
  EXPECT_EQ(pk::timed_tokens({"", {0.1f}, {" a", " b"}}).size(), 1u);
}

TEST(ParakeetSegments, ShiftedTimesStopAtZero) {
  // Tokens at frames 3 and 5: 0.24 to 0.40 and 0.40 to 0.45; 0.25 s earlier the segment runs
  // from 0 (not -0.01) to 0.20.
  const auto words = words_of({"", {0.24f, 0.40f}, {" Hi", " there"}});
  ASSERT_EQ(texts(words), (std::vector<std::string>{"Hi", "there"}));
  EXPECT_FLOAT_EQ(words[1].end, 0.45f);
  const auto s = pk::sentence_segments(words, 0.25f);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].text, "Hi there");
  EXPECT_FLOAT_EQ(s[0].start, 0.0f);
  EXPECT_NEAR(s[0].end, 0.20f, 1e-6f);
}

TEST(ParakeetSegments, WordsStartAtASpaceOrAWordMark) {
  const pk::TimestampedResult r{"", {0, 1, 2, 3, 4, 5, 6, 7}, {" He", "llo", ",", "  ", kMark + "wor", "ld", ".", " !"}};
  const auto words = words_of(r);
  // The white-space piece neither starts a word nor joins one; "!" with its space starts one.
  ASSERT_EQ(texts(words), (std::vector<std::string>{"Hello,", "world.", "!"}));
  EXPECT_FLOAT_EQ(words[0].start, 0.0f);
  EXPECT_FLOAT_EQ(words[0].end, 3.0f);
  EXPECT_EQ(words[0].tokens.size(), 3u);
  EXPECT_FLOAT_EQ(words[1].start, 4.0f);
  const auto s = pk::sentence_segments(words, 0.0f);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].text, "Hello, world.");
  EXPECT_FLOAT_EQ(s[0].end, 7.0f);
  EXPECT_EQ(s[1].text, "!");
}

TEST(ParakeetSegments, SentenceMarksAnywhereInAWordCloseTheSegment) {
  const auto words = words_of({"", {0, 1, 2, 3, 4}, {" see", " e.g.", " this", " v1.2", " ok"}});
  const auto s = pk::sentence_segments(words, 0.0f);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].text, "see e.g.");
  EXPECT_EQ(s[1].text, "this v1.2");
  EXPECT_EQ(s[2].text, "ok");  // the last word closes the last segment
  EXPECT_FLOAT_EQ(s[2].start, 4.0f);
  EXPECT_FLOAT_EQ(s[2].end, 4.05f);
  EXPECT_TRUE(pk::sentence_segments({}, 0.25f).empty());
}

TEST(ParakeetSegments, TokensToTextDropsOneLeadingMark) {
  const std::vector<pk::TimedToken> run = {
      {kMark + kMark + "a", 1.0f, 2.0f, false}, {" b", 2.0f, 3.0f, false}, {"  c ", 3.0f, 4.0f, false}};
  const auto w = pk::tokens_to_text(run);
  // One mark or one space goes from each piece; the rest stays, then the whole is trimmed of
  // white space (which the mark is not).
  EXPECT_EQ(w.text, kMark + "ab c");
  EXPECT_FLOAT_EQ(w.start, 1.0f);
  EXPECT_FLOAT_EQ(w.end, 4.0f);
  EXPECT_EQ(w.tokens.size(), 3u);
}

}  // namespace
