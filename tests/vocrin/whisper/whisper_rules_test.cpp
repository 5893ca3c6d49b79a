// Whisper decoding rules on scripted logits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "whisper/whisper.h"

namespace {

using namespace vocrin::whisper;
// Checks the functions that turn raw logits into a decoding decision, using hand-written logits
// and token lists, so no model is loaded. The tests follow the order of a decode: mask logits,
// choose a token and its log-probability, judge the whole attempt, then cut its tokens into
// segments. Masking means setting a logit to minus infinity in place, and the later functions are
// expected to give such entries zero probability. The tests share only this constant.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Which ids survive the timestamp rules (T0 50364, V 51866, EOT 50257, no-timestamps 50363).
struct TsCase {
  // Used as the failure message, since one loop runs every row.
  const char* name;
  std::vector<int32_t> sampled;
  // Offset from the first timestamp id, inclusive: 50 lets 50414 through and bars 50415.
  int32_t max_initial;
  std::vector<std::pair<int32_t, bool>> probes;  // id, still finite
};

TEST(WhisperRules, TimestampGrammar) {
  const int32_t T0 = 50364, V = 51866;
  const std::vector<TsCase> cases = {
      {"first token must be a timestamp within the initial limit", {}, 50,
       {{0, false}, {50363, false}, {50364, true}, {50414, true}, {50415, false}, {51865, false}}},
      {"lone timestamp: text barred, earlier timestamps barred, the same one allowed", {50364, 400, 50400}, -1,
       {{400, false}, {50256, false}, {50257, true}, {50399, false}, {50400, true}, {50401, true}}},
      {"timestamp pair: only text or EOT next", {50364, 400, 50400, 50400}, -1,
       {{400, true}, {50257, true}, {50400, false}, {50500, false}}},
      {"after text, timestamps never go back", {50364, 400}, -1,
       {{401, true}, {50364, false}, {50365, true}}},
  };
  for (const TsCase& c : cases) {
    std::vector<float> logits(size_t(V), 0.0f);
    for (int32_t i = 0; i < T0; ++i) logits[size_t(i)] = 10.0f;  // beats the summed timestamps (log 1502)
    // The inputs keep the address of the token list, so the list must outlive the call; that is
    // why the calls below use named vectors as well.
    TimestampRuleInputs in{&c.sampled, true, 50363, T0, V, 50257, c.max_initial};
    apply_timestamp_rules(logits, in);
    // Id 50363 was filled with 10 like the text ids, so this sees a mask being applied, not a
    // value that was already infinite.
    EXPECT_EQ(logits[50363], -kInf) << c.name;
    for (auto [id, alive] : c.probes) EXPECT_EQ(std::isfinite(logits[size_t(id)]), alive) << c.name << " id " << id;
  }
  // Disabled: nothing changes, not even the no-timestamps logit.
  std::vector<float> logits(size_t(V), 1.0f);
  std::vector<int32_t> none;
  apply_timestamp_rules(logits, TimestampRuleInputs{&none, false, 50363, T0, V, 50257, 50});
  // ASSERT stops at the first changed logit instead of reporting up to 51866 of them.
  for (float x : logits) ASSERT_EQ(x, 1.0f);
  // Summed timestamp probability beats the best text token: all text is masked.
  std::vector<float> l2(size_t(V), -kInf);
  // The last sampled token is text, so the grammar alone would still allow text here. T0 itself is
  // barred as a step back, yet the nine timestamps left still win: log(9) is about 2.197, above 2.
  l2[10] = 2.0f;
  for (int32_t i = T0; i < T0 + 10; ++i) l2[size_t(i)] = 0.0f;  // each weaker, together log(10) > 2
  std::vector<int32_t> s2{T0, 10};
  apply_timestamp_rules(l2, TimestampRuleInputs{&s2, true, 50363, T0, V, 50257, -1});
  EXPECT_EQ(l2[10], -kInf);
  EXPECT_TRUE(std::isfinite(l2[size_t(T0 + 5)]));
}

TEST(WhisperRules, TokenChoiceAndLogProbabilities) {
  // On a tie the lowest index wins. The log-probability is 3 - log(e + 2e^3), about -0.759, so
  // both tied entries count in the sum.
  auto [idx, lp] = argmax_logprob({1.0f, 3.0f, 3.0f});
  EXPECT_EQ(idx, 1);
  EXPECT_NEAR(lp, 3.0 - std::log(std::exp(1.0) + 2 * std::exp(3.0)), 1e-6);
  EXPECT_EQ(argmax_logprob({-kInf, 4.0f, -kInf}).second, 0.0f);
  EXPECT_EQ(argmax_logprob({}).second, -kInf);

  // The log-probability of a sampled token is the unscaled log-softmax, whatever the temperature.
  struct Case {
    std::vector<float> logits;
    int32_t index;
    float temperature;
    double want;
  };
  // About 3.408, so index 1 should give -1.408. Dividing the logits by 0.5 first would give about
  // -2.143, which the tolerance below rejects.
  const double lse123 = std::log(std::exp(1.0) + std::exp(2.0) + std::exp(3.0));
  const std::vector<Case> cases = {
      {{1.0f, 2.0f, 3.0f}, 1, 0.5f, 2.0 - lse123},
      {{1.0f, 2.0f, 3.0f}, 2, 0.0f, 3.0 - lse123},
      {{1.0f, 2.0f, 3.0f}, 2, 1.0f, 3.0 - lse123},
      // -inf left out of the sum
      {{4.0f, -kInf, 1.0f}, 2, 0.2f, 1.0 - std::log(std::exp(4.0) + std::exp(1.0))},
      // a near-certain token stays near 0 at a low temperature (scaling gave about -6 here)
      {{20.0f, 0.0f, 0.0f, 0.0f}, 0, 0.2f, 20.0 - std::log(std::exp(20.0) + 3.0)},
  };
  for (const Case& c : cases) EXPECT_NEAR(token_logprob(c.logits, c.index, c.temperature), c.want, 1e-6);
  // An index equal to the size, or a negative one, yields minus infinity instead of reading
  // outside the logits.
  EXPECT_EQ(token_logprob({1.0f, 2.0f}, 2, 0.5f), -kInf);
  EXPECT_EQ(token_logprob({1.0f, 2.0f}, -1, 0.5f), -kInf);

  // Sampling: fixed seed reproduces, only finite logits can be drawn, greedy at T <= 0.
  std::vector<float> logits{0.0f, -kInf, 1.0f, 0.5f};
  std::vector<double> scratch;
  // Two engines with one seed must stay in step, so each pass draws once from both. They share the
  // scratch buffer, so a draw must not depend on what the previous one left there.
  std::mt19937 a(42), b(42);
  for (int i = 0; i < 200; ++i) {
    const int32_t x = sample_token(logits, a, scratch, 1.0f);
    ASSERT_NE(x, 1);
    ASSERT_EQ(x, sample_token(logits, b, scratch, 1.0f));
  }
  EXPECT_EQ(sample_token(logits, a, scratch, 0.0f), 2);
}

TEST(WhisperRules, NoSpeechCompressionAndVerdict) {
  // The exponentials are 1, 3 and 0, so id 1 holds 3/4 of the probability and the masked id
  // exactly none.
  const float row[] = {0.0f, std::log(3.0f), -kInf};
  EXPECT_NEAR(no_speech_prob(row, 3, 1), 0.75, 1e-6);
  EXPECT_EQ(no_speech_prob(row, 3, 2), 0.0f);

  // Empty input gives 0, which stays under the 2.4 limit used below.
  EXPECT_EQ(compression_ratio({}, 51866), 0.0f);
  std::vector<int32_t> rep;
  for (int i = 0; i < 200; ++i) rep.push_back(100 + i % 3);
  EXPECT_GT(compression_ratio(rep, 51866), 2.4f);  // 400 raw bytes of one short phrase
  // One byte per token below a vocabulary of 2, two bytes for released vocabularies: 600 vs 300 raw bytes.
  std::vector<int32_t> mixed;
  // 251 is prime and does not divide 7919, so the first 251 values are all different and repeat
  // little. Each fits in one byte, so only the width per token differs between the two calls;
  // their compressed sizes need not match, hence the wide tolerance.
  for (int i = 0; i < 300; ++i) mixed.push_back((i * 7919) % 251);
  EXPECT_NEAR(compression_ratio(mixed, 51866) / compression_ratio(mixed, 1), 2.0, 0.5);

  const Thresholds th{-1.0f, 2.4f, 0.6f};
  struct V {
    float avg, cr, ns;
    Verdict want;
  };
  // No speech needs both a low average and a high no-speech value, and then outranks a bad
  // compression ratio (row 1); 0.9 alone does not suffice (row 2). A ratio equal to the limit
  // passes. A NaN average must lead to a retry, although every ordered comparison with NaN is
  // false.
  for (const V& v : std::vector<V>{{-1.2f, 5.0f, 0.7f, Verdict::no_speech},
                                   {-0.5f, 2.4f, 0.9f, Verdict::accept},
                                   {-0.5f, 2.5f, 0.1f, Verdict::retry},
                                   {-1.5f, 1.0f, 0.5f, Verdict::retry},
                                   {std::nanf(""), 1.0f, 0.0f, Verdict::retry}})
    EXPECT_EQ(attempt_verdict(v.avg, v.cr, v.ns, th), v.want) << v.avg << " " << v.cr << " " << v.ns;
}

TEST(WhisperRules, SegmentsAndAdvance) {
  vocrin::Tokenizer tok;
  std::vector<std::string> pieces;
  // Each piece is one letter, so ids 0, 1 and 2 read as "a", "b" and "c" in the expected texts.
  for (int i = 0; i < 60; ++i) pieces.push_back(std::string(1, char('a' + i % 26)));
  ASSERT_EQ(tok.set_vocab(pieces, -1, -1, -1, -1), VOCRIN_STATUS_OK);
  const int32_t T0 = 50364, V = 51866, a = 0, b = 1, c = 2;
  struct Case {
    const char* name;
    std::vector<int32_t> tokens;
    std::vector<std::array<int64_t, 2>> segs;
    // In units of 10 ms, so 3000 is the whole 30 s window. A timestamp step is 20 ms: T0 + 50
    // means 1000 ms after the window's start, or an advance of 100.
    int32_t advance;
    size_t slices;
  };
  // After a closing pair, trailing text is dropped and the advance stops at the pair, so the next
  // window can decode that audio again. A lone final timestamp, or no pair at all, consumes the
  // full window.
  const std::vector<Case> cases = {
      {"pair then dangling text", {T0, a, b, T0 + 50, T0 + 50, c}, {{30000, 31000}}, 100, 1},
      {"single ending", {T0, a, b, T0 + 50, T0 + 50, c, T0 + 100}, {{30000, 31000}, {31000, 32000}}, 3000, 2},
      {"no pair", {T0, a, T0 + 40}, {{30000, 30800}}, 3000, 1},
      {"no timestamps at all", {a, b}, {{30000, 60000}}, 3000, 1},
      {"only timestamps: slices without segments", {T0, T0 + 10, T0 + 10}, {}, 20, 2},
      {"nothing", {}, {}, 3000, 0},
  };
  for (const Case& k : cases) {
    const SegmentSplit s = build_segments(k.tokens, tok, 30000, 3000, true, T0, V);
    // Must be an ASSERT, because the loop indexes the result by the expected count.
    ASSERT_EQ(s.segments.size(), k.segs.size()) << k.name;
    for (size_t i = 0; i < k.segs.size(); ++i) {
      EXPECT_EQ(s.segments[i].start_ms, k.segs[i][0]) << k.name;
      EXPECT_EQ(s.segments[i].end_ms, k.segs[i][1]) << k.name;
    }
    EXPECT_EQ(s.advance, k.advance) << k.name;
    EXPECT_EQ(s.slices.size(), k.slices) << k.name;
  }
  EXPECT_EQ(build_segments({T0, a, b, T0 + 50, T0 + 50, c}, tok, 30000, 3000, true, T0, V).segments[0].text, "ab");
  // Ids above the last text id are never text, whatever the vocabulary.
  EXPECT_EQ(slice_text({50300, a}, 0, 2, tok, T0, V), "a");
  EXPECT_EQ(raw_text_with_timestamps({T0, a, b, T0 + 62}, tok, T0), "<|0.00|>ab<|1.24|>");
}

}  // namespace
