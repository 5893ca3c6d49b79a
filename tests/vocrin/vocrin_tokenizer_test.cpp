/*
 * Checks a tokenizer's loading, encoding and decoding against vocabularies built in memory, and
 * against a separate encoder run as a Python script. The load tests fill a GGUF context key by key
 * and look at the returned status, the parsed fields and the log text. The reference test instead
 * goes through real files, so one model file serves both the library and the command-line tool.
 * Expected ids are positions in the token lists, so reordering a list changes the numbers asserted
 * later.
 */
#include <gguf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tokenizer.h"
#include "support/process.h"
#include "python_ref.h"
#include "test_family.h"

using vocrin::Tokenizer;
using vocrin_test::LogCapture;

namespace {

// The pointer array only borrows from `values`, which has to stay alive until the gguf call
// returns; gguf keeps its own copy of the strings.
void set_strings(gguf_context* g, const char* key, const std::vector<std::string>& values) {
  std::vector<const char*> ptrs;
  for (const auto& v : values) ptrs.push_back(v.c_str());
  gguf_set_arr_str(g, key, ptrs.data(), ptrs.size());
}

// Loads a tokenizer from a GGUF file holding what `fill` sets.
vocrin_status load_with(Tokenizer& tok, const std::function<void(gguf_context*)>& fill) {
  // The context is freed before the caller sees the tokenizer, so whatever the tests read or
  // encode afterwards must come from data that load() took over, not from pointers into the GGUF.
  gguf_context* g = gguf_init_empty();
  fill(g);
  const vocrin_status st = tok.load(g);
  gguf_free(g);
  return st;
}

// Gives ids a=0, b=1, ab=2, which later expectations rely on. Merges are left out on purpose of
// the callers: a tokenizer loaded from these keys alone can decode but not encode.
void basic_keys(gguf_context* g) {
  gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
  set_strings(g, "tokenizer.ggml.tokens", {"a", "b", "ab"});
}

// Texts with line breaks and invalid UTF-8 have to fit one per line in a text file, hence hex. The
// loop variable is unsigned because a negative char would index before the digit table: 0xC3 gives
// 12 and 3, so "c3".
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string run_capture(const std::string& cmd) { return tivok::test::run_command(cmd).output; }

// Position matters: the reference ids are matched by index, and entry 4 is also fed to the
// command-line tool, so it has to be a text the reference can encode. The last two entries are
// invalid UTF-8: a lead byte followed by "(", and a three-byte lead cut off at the end.
const std::vector<std::string> kTexts = {
    "Hello world",
    "  leading and   inner   spaces  ",
    "tabs\tand\nnew\n\nlines\r\n",
    "2024 and 1234567890, 3.14",
    "Don't! It's we'll they've I'm you'd WE'LL IT'S",
    "Punctuation: (a) [b] {c} -- \"quoted\" ... ?!",
    "东京是日本的首都。你好世界",
    "emoji 😀😀 🎉 and 👍🏽 café",
    "mixed: abc123def 😀x",
    std::string("bad \xC3\x28 byte"),
    std::string("trail \xE2"),
};

}  // namespace

// The GGUF holds a merge list learned by the reference script; ids must equal the script's own
// encoder for every text, and decoding gives the text back.
class TokenizerReference : public ::testing::TestWithParam<const char*> {};

// The script receives the texts and returns tokens, merges and ids as JSON; the first two are
// written to a GGUF, which is loaded back and must reproduce the third. The parameter is both the
// pre-tokenizer name and the file name prefix, which keeps the files of the two instances apart.
TEST_P(TokenizerReference, MatchesIndependentEncoder) {
  const std::string pre = GetParam();
  const std::string texts_path = vocrin_test::temp_path(pre + "-texts.hex");
  const std::string ref_path = vocrin_test::temp_path(pre + "-ref.json");
  {
    // The inner block closes the stream, so the texts are flushed to disk before the script opens
    // the file.
    std::ofstream f(texts_path);
    for (const auto& t : kTexts) f << hex(t) << "\n";
  }
  ASSERT_TRUE(run_python("bpe_reference.py", {pre, texts_path, ref_path}));
  nlohmann::json ref;
  std::ifstream(ref_path) >> ref;
  const auto tokens = ref["tokens"].get<std::vector<std::string>>();
  const auto merges = ref["merges"].get<std::vector<std::string>>();
  // Guards against a nearly empty merge list, with which the id comparison would say little about
  // merging.
  ASSERT_GT(merges.size(), 100u);

  const std::string model_path = vocrin_test::temp_path(pre + "-tok.gguf");
  vocrin_test::write_gguf(model_path, "", [&](gguf_context* g) {
    gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
    gguf_set_val_str(g, "tokenizer.ggml.pre", pre.c_str());
    set_strings(g, "tokenizer.ggml.tokens", tokens);
    set_strings(g, "tokenizer.ggml.merges", merges);
    // The last token serves as the end-of-sequence id, so the check after loading can derive the
    // same number from the list size.
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", uint32_t(tokens.size() - 1));
  });
  // Only metadata is wanted: no tensor data is allocated and no ggml context is requested.
  gguf_init_params params{true, nullptr};
  gguf_context* g = gguf_init_from_file(model_path.c_str(), params);
  ASSERT_NE(g, nullptr);
  Tokenizer tok;
  ASSERT_EQ(tok.load(g), VOCRIN_STATUS_OK);
  gguf_free(g);
  EXPECT_EQ(tok.kind, Tokenizer::byte_level);
  EXPECT_EQ(tok.eos_id, int32_t(tokens.size() - 1));
  EXPECT_TRUE(tok.can_encode());

  size_t total_ids = 0, total_bytes = 0;
  for (size_t i = 0; i < kTexts.size(); ++i) {
    std::vector<int32_t> ids;
    // A null entry marks a text the reference gives no ids for. Here encode reports by exception
    // rather than by status, and the text is left out of the totals and the round trip.
    if (ref["ids"][i].is_null()) {
      EXPECT_THROW(tok.encode(kTexts[i], ids), std::invalid_argument) << kTexts[i];
      continue;
    }
    ASSERT_EQ(tok.encode(kTexts[i], ids), VOCRIN_STATUS_OK) << kTexts[i];
    EXPECT_EQ(ids, ref["ids"][i].get<std::vector<int32_t>>()) << kTexts[i];
    total_ids += ids.size();
    total_bytes += kTexts[i].size();
    EXPECT_EQ(tok.decode(ids.data(), ids.size()), kTexts[i]);
  }

  // Without merging there would be one id per byte, so the ids must stay under three quarters of
  // the bytes: 100 bytes may give at most 74 ids. Multiplying both sides avoids integer division.
  EXPECT_LT(total_ids * 4, total_bytes * 3) << "the merges hardly apply";

  // The command-line tool gives the same ids, and --decode gives the text back.
  const std::string in_path = vocrin_test::temp_path(pre + "-in.txt");
  {
    std::ofstream f(in_path, std::ios::binary);
    f << kTexts[4];
  }
  // Throws if the reference has null here, so this text must remain encodable.
  const auto expected = ref["ids"][4].get<std::vector<int32_t>>();
  std::ostringstream line;
  for (size_t i = 0; i < expected.size(); ++i) line << (i ? " " : "") << expected[i];
  // Output is compared exactly: ids separated by single spaces and one closing newline. The decode
  // run below must add no newline of its own.
  EXPECT_EQ(run_capture(std::string(VOCRIN_TOKENIZE_EXE) + " " + model_path + " < " + in_path), line.str() + "\n");
  {
    std::ofstream f(in_path);
    f << line.str() << "\n";
  }
  EXPECT_EQ(run_capture(std::string(VOCRIN_TOKENIZE_EXE) + " " + model_path + " --decode < " + in_path), kTexts[4]);
  for (const auto& p : {texts_path, ref_path, model_path, in_path}) std::remove(p.c_str());
}

INSTANTIATE_TEST_SUITE_P(Pre, TokenizerReference, ::testing::Values("gpt2", "qwen2"));

TEST(TokenizerLoad, StatusOfEveryKey) {
  struct Case {
    const char* what;
    std::function<void(gguf_context*)> fill;
    vocrin_status status;
  };
  // The lambdas in the table capture these arrays by reference, so they have to be declared before
  // it and live as long as it is used.
  const float two_scores[] = {0.f, 1.f};
  const float three_scores[] = {0.f, 1.f, 2.f};
  // The value 3 at id 2 is what makes is_control(2) true further down, while the 1 at id 1 does
  // not.
  const int32_t three_types[] = {1, 1, 3};
  const std::vector<Case> cases = {
      {"no model", [](gguf_context* g) { set_strings(g, "tokenizer.ggml.tokens", {"a"}); }, VOCRIN_STATUS_GGUF_LOAD_ERROR},
      {"model not a string", [](gguf_context* g) { gguf_set_val_u32(g, "tokenizer.ggml.model", 1); },
       VOCRIN_STATUS_GGUF_LOAD_ERROR},
      {"unknown model", [](gguf_context* g) { gguf_set_val_str(g, "tokenizer.ggml.model", "llama"); },
       VOCRIN_STATUS_NOT_IMPLEMENTED},
      {"pre not a string", [](gguf_context* g) { basic_keys(g); gguf_set_val_i32(g, "tokenizer.ggml.pre", 2); },
       VOCRIN_STATUS_GGUF_LOAD_ERROR},
      {"no tokens", [](gguf_context* g) { gguf_set_val_str(g, "tokenizer.ggml.model", "bpe"); },
       VOCRIN_STATUS_GGUF_LOAD_ERROR},
      {"empty tokens",
       [](gguf_context* g) {
         // An array that is present but has no elements is rejected with the same status as a
         // missing one.
         gguf_set_val_str(g, "tokenizer.ggml.model", "bpe");
         set_strings(g, "tokenizer.ggml.tokens", {});
       },
       VOCRIN_STATUS_GGUF_LOAD_ERROR},
      {"scores short",
       [&](gguf_context* g) {
         // Two scores for three tokens: the lengths must agree.
         basic_keys(g);
         gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, two_scores, 2);
       },
       VOCRIN_STATUS_GGUF_LOAD_ERROR},
      {"scores of int32",
       [&](gguf_context* g) {
         // The length is right here, so only the element type can cause the refusal.
         basic_keys(g);
         gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_INT32, three_types, 3);
       },
       VOCRIN_STATUS_GGUF_LOAD_ERROR},
      {"token types of float",
       [&](gguf_context* g) {
         basic_keys(g);
         gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_FLOAT32, three_scores, 3);
       },
       VOCRIN_STATUS_GGUF_LOAD_ERROR},
      {"merges not strings", [](gguf_context* g) { basic_keys(g); gguf_set_val_str(g, "tokenizer.ggml.merges", "a b"); },
       VOCRIN_STATUS_GGUF_LOAD_ERROR},
      {"bos id a string",
       [](gguf_context* g) { basic_keys(g); gguf_set_val_str(g, "tokenizer.ggml.bos_token_id", "1"); },
       VOCRIN_STATUS_GGUF_LOAD_ERROR},
      {"complete",
       [&](gguf_context* g) {
         basic_keys(g);
         gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, three_scores, 3);
         gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, three_types, 3);
         set_strings(g, "tokenizer.ggml.merges", {"a b"});
         // One id is stored signed and the other unsigned; both integer types must be accepted.
         gguf_set_val_i32(g, "tokenizer.ggml.bos_token_id", 0);
         gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", 1);
       },
       VOCRIN_STATUS_OK},
  };
  for (const Case& c : cases) {
    Tokenizer tok;
    EXPECT_EQ(load_with(tok, c.fill), c.status) << c.what;
  }
  Tokenizer none;
  EXPECT_EQ(none.load(nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);

  // Reuses the final table entry, so "complete" has to stay last; add new cases above it.
  Tokenizer tok;
  ASSERT_EQ(load_with(tok, cases.back().fill), VOCRIN_STATUS_OK);
  // The key was never set, so this is the default. In the same way the absent end-of-sequence id
  // reads as -1 below.
  EXPECT_EQ(tok.pre, "qwen2");
  EXPECT_EQ(tok.scores.size(), 3u);
  EXPECT_TRUE(tok.is_control(2));
  EXPECT_FALSE(tok.is_control(1));
  // Id 3 is one past the last token type and must answer false rather than read beyond the array.
  EXPECT_FALSE(tok.is_control(3));
  EXPECT_EQ(tok.bos_id, 0);
  EXPECT_EQ(tok.unknown_id, 1);
  EXPECT_EQ(tok.eos_id, -1);
}

TEST(TokenizerLoad, MergeSplitsAndDuplicates) {
  Tokenizer tok;
  ASSERT_EQ(load_with(tok,
                      [](gguf_context* g) {
                        gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
                        set_strings(g, "tokenizer.ggml.tokens", {"x", "y", "x"});
                        set_strings(g, "tokenizer.ggml.merges", {"\xC3\xA9 a", " a b", "\xC3\xA9 a"});
                      }),
            VOCRIN_STATUS_OK);
  // Keys are the two halves joined by byte 0x1F, and the value is the position in the list. The
  // repeated third merge keeps rank 0, which leaves two entries. The literal is split because
  // "\x1Fa" would be read as one longer hex escape.
  EXPECT_EQ(tok.merge_ranks.at("\xC3\xA9\x1F" "a"), 0);
  // The separator is looked for after the first character, so a leading space belongs to the left
  // half: " a b" splits into " a" and "b". By the same rule " a" alone has no separator and fails
  // below.
  EXPECT_EQ(tok.merge_ranks.at(" a\x1F" "b"), 1);
  EXPECT_EQ(tok.merge_ranks.size(), 2u);
  // The token "x" appears at 0 and 2; the first id wins.
  EXPECT_EQ(tok.token_id("x"), 0);

  LogCapture log;
  Tokenizer bad;
  EXPECT_EQ(load_with(bad,
                      [](gguf_context* g) {
                        basic_keys(g);
                        set_strings(g, "tokenizer.ggml.merges", {"a b", " a"});
                      }),
            VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("tokenizer.load: merge 1 has no space separator: \" a\""));
}

TEST(TokenizerEncode, StatusesWithoutMergesOrSupport) {
  LogCapture log;
  Tokenizer no_merges;
  ASSERT_EQ(load_with(no_merges, basic_keys), VOCRIN_STATUS_OK);
  // Starts non-empty to show that encode clears the output even when it fails, and that missing
  // merges are an error even for empty text.
  std::vector<int32_t> ids{7};
  EXPECT_EQ(no_merges.encode("", ids), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(log.contains("\"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable"));
  EXPECT_FALSE(no_merges.can_encode());

  Tokenizer with_merges;
  ASSERT_EQ(load_with(with_merges,
                      [](gguf_context* g) {
                        basic_keys(g);
                        // An unrecognised name does not stop loading; it shows up only as a logged
                        // fallback when text is encoded.
                        gguf_set_val_str(g, "tokenizer.ggml.pre", "mystery");
                        set_strings(g, "tokenizer.ggml.merges", {"a b"});
                      }),
            VOCRIN_STATUS_OK);
  EXPECT_EQ(with_merges.encode("", ids), VOCRIN_STATUS_OK);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(with_merges.encode("abab", ids), VOCRIN_STATUS_OK);
  // The bytes a b a b merge pairwise into ab ab, which is id 2 twice.
  EXPECT_EQ(ids, (std::vector<int32_t>{2, 2}));
  EXPECT_TRUE(log.contains("tokenizer.encode: unknown tokenizer.ggml.pre \"mystery\"; falling back to qwen2"));
  EXPECT_EQ(with_merges.encode("abc", ids), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("tokenizer.encode: byte-fallback piece not in vocab (\"c\")"));

  Tokenizer piece;
  ASSERT_EQ(load_with(piece,
                      [](gguf_context* g) {
                        gguf_set_val_str(g, "tokenizer.ggml.model", "unigram");
                        set_strings(g, "tokenizer.ggml.tokens", {"a"});
                      }),
            VOCRIN_STATUS_OK);
  // Loading this model kind succeeds and only encoding is refused, so a successful load does not
  // promise that encode works.
  EXPECT_EQ(piece.encode("a", ids), VOCRIN_STATUS_NOT_IMPLEMENTED);

  Tokenizer chars;
  ASSERT_EQ(load_with(chars,
                      [](gguf_context* g) {
                        gguf_set_val_str(g, "tokenizer.ggml.model", "char");
                        set_strings(g, "tokenizer.ggml.tokens", {"a"});
                      }),
            VOCRIN_STATUS_OK);
  EXPECT_EQ(chars.kind, Tokenizer::raw_bytes);
  EXPECT_EQ(chars.encode("a", ids), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab"));
}

TEST(TokenizerEncode, RawBytesVocabularyMergesByIdPriority) {
  Tokenizer tok;
  EXPECT_EQ(tok.set_vocab({}, 0, 0, 0, 0), VOCRIN_STATUS_INVALID_ARGUMENT);
  // "ab" (id 5) outranks "bc" (id 6): "abc" becomes ab + c; " c" is no token, its bytes are.
  ASSERT_EQ(tok.set_vocab({"a", "b", "c", " ", "\xE4", "ab", "bc", " abc"}, 0, 1, 2, 3), VOCRIN_STATUS_OK);
  EXPECT_TRUE(tok.can_encode());
  EXPECT_EQ(tok.bos_id, 1);
  std::vector<int32_t> ids;
  ASSERT_EQ(tok.encode("abc c", ids), VOCRIN_STATUS_OK);
  // Without a merge list, the lower id of the joined token goes first. Joining "bc" first would
  // have given 0 and 6 for "abc". The rest is the space, 3, and c, 2.
  EXPECT_EQ(ids, (std::vector<int32_t>{5, 2, 3, 2}));
  EXPECT_EQ(tok.decode(ids.data(), ids.size()), "abc c");

  LogCapture log;
  // Byte 0xE4 is in the vocabulary as id 4, so the first byte that cannot be mapped is 0xB8, and
  // the log names that one.
  EXPECT_EQ(tok.encode("a\xE4\xB8\xAD", ids), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("tokenizer.encode: byte 0xB8 not in vocab"));
}

TEST(TokenizerDecode, ThreeKinds) {
  Tokenizer piece;
  ASSERT_EQ(load_with(piece,
                      [](gguf_context* g) {
                        gguf_set_val_str(g, "tokenizer.ggml.model", "bpe");
                        set_strings(g, "tokenizer.ggml.tokens",
                                    {"<0x41>", "<0x4G>", "\xE2\x96\x81hello\xE2\x96\x81world", "<0x0a>"});
                      }),
            VOCRIN_STATUS_OK);
  const int32_t ids[] = {0, 1, -1, 2, 4, 3};
  // Ids -1 and 4 lie outside the four tokens and add nothing. "<0x41>" becomes the byte A and
  // "<0x0a>" a line feed, "<0x4G>" is not valid hex and stays as text, and U+2581 turns into a
  // space, including the leading one.
  EXPECT_EQ(piece.decode(ids, 6), "A<0x4G> hello world\n");
  EXPECT_EQ(piece.decode(nullptr, 3), "");
  EXPECT_EQ(piece.decode(ids, 0), "");

  Tokenizer bytes;
  ASSERT_EQ(load_with(bytes,
                      [](gguf_context* g) {
                        gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
                        // U+0120 is the space, U+010A the line feed; U+4E2D is outside the alphabet.
                        set_strings(g, "tokenizer.ggml.tokens", {"\xC4\xA0hi", "\xC4\x8A", "\xE4\xB8\xAD"});
                      }),
            VOCRIN_STATUS_OK);
  const int32_t bl_ids[] = {0, 1, 2};
  // A character outside the byte alphabet is passed through as its own UTF-8 bytes instead of
  // being dropped.
  EXPECT_EQ(bytes.decode(bl_ids, 3), " hi\n\xE4\xB8\xAD");

  Tokenizer raw;
  ASSERT_EQ(raw.set_vocab({"\xC4\xA0", "x"}, -1, -1, -1, -1), VOCRIN_STATUS_OK);
  const int32_t raw_ids[] = {0, 1};
  // The same two bytes that meant a space above are output unchanged, since a raw vocabulary has
  // no byte alphabet to undo.
  EXPECT_EQ(raw.decode(raw_ids, 2), "\xC4\xA0x");
}

TEST(TokenizerSpecial, AddedTokensAndAccessors) {
  Tokenizer tok;
  ASSERT_EQ(load_with(tok, basic_keys), VOCRIN_STATUS_OK);
  EXPECT_EQ(tok.token_id("<|en|>"), -1);
  tok.add_special_token("<|en|>", 50);
  EXPECT_EQ(tok.token_id("<|en|>"), 50);
  // Adding the same text again replaces its id.
  tok.add_special_token("<|en|>", 51);
  EXPECT_EQ(tok.token_id("<|en|>"), 51);
  tok.add_special_token("ab", 99);
  EXPECT_EQ(tok.token_id("ab"), 2);  // the vocabulary wins
  EXPECT_EQ(tok.token_text(2), "ab");
  // Ids below zero or past the last token give an empty text, not an error.
  EXPECT_EQ(tok.token_text(-1), "");
  EXPECT_EQ(tok.token_text(3), "");
  // A reload starts the added tokens afresh.
  ASSERT_EQ(load_with(tok, basic_keys), VOCRIN_STATUS_OK);
  EXPECT_EQ(tok.token_id("<|en|>"), -1);
}
