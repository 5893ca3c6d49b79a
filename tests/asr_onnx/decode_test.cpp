// CTC and greedy decoding, the token-file readers and the joining of pieces into text.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "decode/ctc.h"
#include "decode/greedy.h"
#include "decode/sentencepiece.h"
#include "decode/tokens.h"
#include "log_lines.h"
#include "support/temp_dir.h"

namespace {

using namespace asr_onnx::decode;

// One-hot frames of width `v` for the given winners.
std::vector<float> frames_of(const std::vector<int>& winners, size_t v) {
  // All cells start at zero, so the single 1.0 in a row is its strict maximum. Frame t begins at t
  // * v: winner 5 in frame 1 of width 8 lands at index 13. A winner must lie in 0 .. v-1, or it
  // marks another frame or falls outside the buffer.
  std::vector<float> s(winners.size() * v, 0.0f);
  for (size_t t = 0; t < winners.size(); ++t) s[t * v + static_cast<size_t>(winners[t])] = 1.0f;
  return s;
}

TEST(Ctc, CollapsesRepeatsAndDropsBlanks) {
  struct Case {
    std::vector<int> winners;
    size_t length;
    std::vector<int64_t> tokens;
    std::vector<int32_t> frames;
  };
  // In the first case the 5 at frame 1 repeats its neighbour and is dropped, while the blank at
  // frame 2 ends the run, so the 5 at frame 3 counts as a new token. `frames` holds the frame
  // where each run begins: 0, 3 and 4.
  const Case cases[] = {
      {{5, 5, 0, 5, 7, 7}, 6, {5, 5, 7}, {0, 3, 4}},
      {{0, 0, 0}, 3, {}, {}},
      {{3, 4, 4, 3}, 2, {3, 4}, {0, 1}},  // only the first `length` frames
      {{2}, 0, {}, {}},
  };
  for (const Case& c : cases) {
    const auto s = frames_of(c.winners, 8);
    // One length per sequence of the batch. The batch here is 1, so the result has one entry.
    const size_t lengths[] = {c.length};
    auto out = greedy_decode({s, 1, c.winners.size(), 8}, lengths, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tokens, c.tokens);
    EXPECT_EQ(out[0].frames, c.frames);
  }
  // A blank that is not 0 lets 0 through.
  const auto s = frames_of({0, 2, 0}, 3);
  // With blank 2 the winners 0, 2, 0 are two zeros parted by a blank, hence two tokens.
  const size_t three[] = {3};
  EXPECT_EQ(greedy_decode({s, 1, 3, 3}, three, 2)[0].tokens, (std::vector<int64_t>{0, 0}));
}

TEST(Ctc, ArgmaxTakesTheFirstMaximumAndSkipsNan) {
  const float nan = std::nanf("");
  EXPECT_EQ(argmax(std::vector<float>{1, 3, 3, 2}), 1u);
  // A NaN in front must not stick as the best value: every comparison with NaN is false, so a
  // plain "greater than the first" search would stay at index 0.
  EXPECT_EQ(argmax(std::vector<float>{nan, 1, 2}), 2u);
  EXPECT_EQ(argmax(std::vector<float>{2, nan, 5}), 2u);
  // Empty input also gives 0, so a caller can't tell it from a real win of index 0 without
  // checking the size.
  EXPECT_EQ(argmax(std::vector<float>{}), 0u);
  EXPECT_EQ(argmax(std::vector<float>{-INFINITY, -INFINITY}), 0u);
}

TEST(Greedy, StopsAtTheEndTokenAndOnLongRepeats) {
  tivok::test::LogLines logs;
  GreedyState st{.eos_id = 2, .max_repeats = 8};
  // The winner is the index of the 1: token 5 in `five`, the end id 2 in `eos`. The widths differ
  // because `step` looks at one row of scores at a time.
  const std::vector<float> five = {0, 0, 0, 0, 0, 1}, eos = {0, 0, 1};
  int kept = 0;
  while (step(st, five)) ++kept;
  // Eight copies are let through. The ninth pushes the run past `max_repeats`, so it is not
  // returned and the warning is logged.
  EXPECT_EQ(kept, 8);
  EXPECT_TRUE(logs.has(fw::log::Level::Warn, "Greedy decode: token 5 repeated 9 consecutive times, stopping"));
  GreedyState fresh{.eos_id = 2, .max_repeats = 8};
  EXPECT_EQ(step(fresh, five), 5);
  EXPECT_EQ(step(fresh, std::vector<float>{0, 1}), 1);
  // A different token starts the count again at 1. The end token then gives no value and leaves
  // `last_token` at 1.
  EXPECT_EQ(fresh.run_count, 1u);
  EXPECT_FALSE(step(fresh, eos).has_value());
  EXPECT_EQ(fresh.last_token, 1);
}

std::filesystem::path write_file(const tivok::test::TempDir& dir, const std::string& name, const std::string& text) {
  // Binary mode keeps "\r\n" as written. The temporary stream is closed at the end of this
  // statement, so the file is complete before its path is returned.
  std::ofstream(dir.path / name, std::ios::binary) << text;
  return dir.path / name;
}

TEST(Tokens, TokensFileLines) {
  tivok::test::TempDir dir;
  const auto path = write_file(dir, "tokens.txt",
                               "\xE2\x96\x81the 12\r\n"
                               "a b 3\n"
                               "a  b  9\n"
                               "word x\n"
                               "nospace\n"
                               "\n"
                               "neg -4\n"
                               "<blank> 0\n"
                               "again 3\n"
                               "  padded\t7  \n");
  auto t = load_tokens(path);
  ASSERT_TRUE(t.ok()) << t.error();
  // The id is what follows the last separator, and just one separator is taken off: "a  b  9"
  // keeps a space after b. Lines without a number are skipped, a later line replaces an earlier
  // one with the same id ("again" over "a b" for 3), negative ids are allowed, and the word mark
  // stays as it is.
  const TokenTable want = {{12, "\xE2\x96\x81the"}, {3, "again"}, {9, "a  b "}, {-4, "neg"}, {0, "<blank>"}, {7, "padded"}};
  EXPECT_EQ(*t, want);
  auto missing = load_tokens(dir.path / "none.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // One bad byte refuses the whole file, not just its line.
  EXPECT_EQ(load_tokens(write_file(dir, "bad.txt", "a \xFF 1\n")).error(), "stream did not contain valid UTF-8");
  // A folder opens but cannot be read: an error, not an empty table.
  std::filesystem::create_directory(dir.path / "folder.txt");
  EXPECT_EQ(load_tokens(dir.path / "folder.txt").error(), "Is a directory (os error 21)");
  EXPECT_EQ(load_vocab(dir.path / "folder.txt").error(), "Is a directory (os error 21)");
}

TEST(Tokens, VocabFileLines) {
  tivok::test::TempDir dir;
  // The literal is split before "a" because a hex escape takes in every hex digit that follows it.
  auto v = load_vocab(write_file(dir, "vocab.txt", "<blk> 3\n\xE2\x96\x81" "a 0\ntwo  5\nx +1 extra\nbad -2\n"));
  ASSERT_TRUE(v.ok()) << v.error();
  // The id is the index here, so the highest accepted id, 3, gives four entries and the unused id
  // 2 an empty one. "two  5" and "bad -2" are skipped, while "+1" is read as 1 and the text after
  // it ignored.
  EXPECT_EQ(v->pieces, (std::vector<std::string>{" a", "x", "", "<blk>"}));
  EXPECT_EQ(v->blank_id, 3);
  auto none = load_vocab(write_file(dir, "v2.txt", " 2\n\xE2\x96\x81hi\xE2\x96\x81there 1  \r\n"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->pieces, (std::vector<std::string>{"", " hi there", ""}));
  EXPECT_FALSE(none->blank_id.has_value());
  auto empty = load_vocab(write_file(dir, "v3.txt", "junk\n"));
  // With no usable line the table still has one entry.
  EXPECT_EQ(empty->pieces.size(), 1u);
  // An id far past any real vocabulary is skipped rather than sizing the table after it.
  auto huge = load_vocab(write_file(dir, "v4.txt", "a 0\nb 99999999999\n"));
  EXPECT_EQ(huge->pieces, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(load_vocab(dir.path / "none.txt").ok());
}

TEST(Tokens, Base64Pieces) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Decoding is strict: missing padding, padding in the middle and the "-" and "_" alphabet are
  // all refused. "aGl=" fails because its last letter carries set bits that belong to no output
  // byte.
  const Case cases[] = {{"aGk=", "hi"}, {"aGVsbG8=", "hello"}, {"5L2g", "\xE4\xBD\xA0"}, {"aGk", {}},
                        {"aGl=", {}},   {"a=Gk", {}},           {"a-_k", {}},            {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(base64_decode(c.in), c.out) << c.in;
  TokenTable t = {{1, "aGk="}, {2, "<unk>"}, {3, "/w=="}, {4, "abc"}};
  // Works in place and leaves an entry alone when it can't be decoded, so special pieces such as
  // "<unk>" survive.
  decode_base64_pieces(t);
  // "/w==" is byte 0xFF, not UTF-8; "abc" is not canonical Base64.
  EXPECT_EQ(t, (TokenTable{{1, "hi"}, {2, "<unk>"}, {3, "/w=="}, {4, "abc"}}));
}

TEST(Pieces, DecodeIds) {
  const std::vector<std::string> pieces = {"<|en|>", " Hi", "<0x21>", "<unk>", "\xE2\x96\x81mark", " ", "<pad>", "<0xE4>",
                                           "<0xBD>", "<0xA0>", "<0xFF>", "<", " 't"};
  const uint64_t hi[] = {0, 1, 2, 3, 99};
  // Markers and the out-of-range id 99 are dropped, "<0x21>" becomes the byte for "!", and the
  // leading space goes.
  EXPECT_EQ(decode_ids(pieces, hi), "Hi!");
  const uint64_t mark[] = {4, 5, 6};
  EXPECT_EQ(decode_ids(pieces, mark), "\xE2\x96\x81mark");
  const uint64_t bytes[] = {7, 8, 9, 10, 11, 12};
  // The three byte pieces are joined before UTF-8 decoding and form one character; 0xFF alone
  // turns into U+FFFD.
  EXPECT_EQ(decode_ids(pieces, bytes), "\xE4\xBD\xA0\xEF\xBF\xBD<'t");
  EXPECT_EQ(parse_byte_piece("<0xaB>"), 0xAB);
  for (const char* bad : {"<0x4>", "<0x4G>", "<0x41", "[0x41]", "<0x411>"}) EXPECT_FALSE(parse_byte_piece(bad)) << bad;
}

TEST(Pieces, JoinAndVisiblePieces) {
  EXPECT_EQ(join_pieces({"\xE2\x96\x81" "don", "\xE2\x96\x81'" "t"}), "don't");
  EXPECT_EQ(join_pieces({" hello", " world", ""}), "hello world");
  EXPECT_EQ(replace_word_marks("a\xE2\x96\x81" "b\xE2\x96\x81"), "a b ");
  const std::vector<std::string> pieces = {"<blk>", " a", "<unk>", "", "<pad>"};
  const int64_t ids[] = {1, 2, 3, 4, 5, -1};
  // Only "<unk>" and the ids outside the table (5 and -1) go; the empty piece and "<pad>" stay.
  EXPECT_EQ(visible_pieces_next(pieces, ids), (std::vector<std::string>{" a", "", "<pad>"}));
  EXPECT_EQ(utf8_lossy("a\xC3"), "a\xEF\xBF\xBD");
  // A cut-off but valid beginning gives one U+FFFD for both bytes, whereas the surrogate below is
  // invalid from its second byte on and gives one for each.
  EXPECT_EQ(utf8_lossy("\xE2\x96"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

}  // namespace
