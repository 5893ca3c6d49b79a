// The Parakeet batched run: one padded encoder pass whose utterances decode as their single runs
// do, the per-utterance lengths and stage masks, and the fall back to one utterance at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parakeet/tiny_parakeet.h"
#include "test_family.h"

namespace {

using namespace parakeet_test;

// What one decode left behind, copied into plain values so that a single run and a batch entry
// compare field by field. ids and starts run in parallel, one entry per token.
struct Item {
  vocrin_status status = VOCRIN_STATUS_OK;
  std::string text;
  std::vector<int32_t> ids;
  std::vector<int64_t> starts;
};

// Text and tokens are read from the session whatever the status, so callers check status before
// relying on them. Copying them out lets the same session run the next utterance.
Item single(const Loaded& l, const std::vector<float>& pcm, const vocrin_run_params* p = nullptr) {
  Item it;
  it.status = vocrin_run(l.session, pcm.data(), int32_t(pcm.size()), p);
  it.text = vocrin_full_text(l.session);
  for (const auto& t : l.session->tokens) it.ids.push_back(t.id), it.starts.push_back(t.start_ms);
  return it;
}

// Brings a batch entry into the form single() returns, with the same fields filled in the same
// order.
Item of(const vocrin::RunResult& r) {
  Item it;
  it.status = r.status;
  it.text = r.text;
  for (const auto& t : r.tokens) it.ids.push_back(t.id), it.starts.push_back(t.start_ms);
  return it;
}

// Three different lengths, so two of them need padding. The longest sits at index 1, which the
// encoder size check below depends on. The last loop works in place: c[0] becomes -c[7099], and
// c[7099] later becomes -c[0], its own old value, so the second half stays and the first half is
// its negated mirror.
std::vector<std::vector<float>> utterances() {
  std::vector<float> a = chirp(12000), b = chirp(20000), c = chirp(7100);
  for (size_t i = 0; i < b.size(); ++i) b[i] *= 0.5f + 0.5f * float(i % 400) / 400.0f;
  for (size_t i = 0; i < c.size(); ++i) c[i] = -c[c.size() - 1 - i];
  return {a, b, c};
}

// Calls the family's batch entry directly. The results of an earlier batch are cleared first, so
// the size checks count this call's entries; pcm and n must have equal lengths because the count
// comes from pcm alone.
vocrin_status batch(const Loaded& l, const std::vector<const float*>& pcm, const std::vector<int32_t>& n,
                    const vocrin_run_params* p = nullptr) {
  l.session->batch_results.clear();
  return vocrin::parakeet::run_batch(l.session, pcm.data(), n.data(), int32_t(pcm.size()), p);
}

TEST(ParakeetBatch, UnequalUtterancesDecodeAsTheirSingleRuns) {
  struct Case {
    const char* label;
    Geometry g;
  };
  std::vector<Case> cases;
  cases.push_back({"tdt", Geometry{}});
  {
    Geometry g;
    g.head = ParakeetHeadKind::rnnt;
    g.style = AttContextStyle::chunked_limited, g.att_left = 4, g.att_right = 1;
    cases.push_back({"rnnt, chunked_limited", g});
  }
  {
    Geometry g;
    g.head = ParakeetHeadKind::ctc;
    g.att_left = 3, g.att_right = 2;
    cases.push_back({"ctc, banded", g});
  }
  {
    Geometry g;
    g.prompts = 2;
    cases.push_back({"prompted", g});
  }
  const auto u = utterances();
  std::vector<const float*> pcm;
  std::vector<int32_t> n;
  for (const auto& x : u) pcm.push_back(x.data()), n.push_back(int32_t(x.size()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(open(&l, write_model(std::string("batch_") + c.label + ".gguf", c.g, 13)));
    vocrin_run_params rp;
    vocrin_run_params_init(&rp);
    // The language is set just for the fixture with prompts; it has to be in that fixture's
    // dictionary, or the run is refused as in the language test below.
    if (c.g.prompts > 0) rp.language = "de-DE";
    std::vector<Item> one;
    for (const auto& x : u) one.push_back(single(l, x, &rp));
    // The loop ended on the shortest utterance, so the longest runs again to leave its encoder
    // output in the session for the size read next.
    one[1] = single(l, u[1], &rp);
    const size_t padded_rows = l.s()->encoder_out.size();
    ASSERT_EQ(batch(l, pcm, n, &rp), VOCRIN_STATUS_OK);
    ASSERT_EQ(l.session->batch_results.size(), u.size());
    EXPECT_EQ(l.s()->encoder_out.size(), 3 * padded_rows) << "one encoder pass padded to the longest";
    for (size_t i = 0; i < u.size(); ++i) {
      SCOPED_TRACE(i);
      const Item b = of(l.session->batch_results[i]);
      ASSERT_EQ(one[i].status, VOCRIN_STATUS_OK);
      EXPECT_EQ(b.status, VOCRIN_STATUS_OK);
      // Without this, two empty decodes would compare equal and the case would prove nothing.
      EXPECT_FALSE(b.ids.empty());
      EXPECT_EQ(b.ids, one[i].ids) << "tokens exactly";
      EXPECT_EQ(b.starts, one[i].starts);
      EXPECT_EQ(b.text, one[i].text);
    }
  }
}

TEST(ParakeetBatch, ANullBufferRunsTheUtterancesOneByOne) {
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("batch_null.gguf", Geometry{}, 13)));
  const auto u = utterances();
  const Item first = single(l, u[0]), last = single(l, u[2]);
  // The null entry claims 100 samples, so it is the pointer and not a zero length that makes it
  // invalid. The batch as a whole still succeeds and its neighbours keep their single-run tokens.
  ASSERT_EQ(batch(l, {u[0].data(), nullptr, u[2].data()}, {int32_t(u[0].size()), 100, int32_t(u[2].size())}),
            VOCRIN_STATUS_OK);
  ASSERT_EQ(l.session->batch_results.size(), size_t(3));
  EXPECT_EQ(of(l.session->batch_results[0]).ids, first.ids);
  EXPECT_EQ(l.session->batch_results[1].status, VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_FALSE(l.session->batch_results[1].valid);
  EXPECT_EQ(of(l.session->batch_results[2]).ids, last.ids);
  // Audio shorter than one analysis window fails its features the same way.
  ASSERT_EQ(batch(l, {u[0].data(), u[2].data()}, {int32_t(u[0].size()), 50}), VOCRIN_STATUS_OK);
  ASSERT_EQ(l.session->batch_results.size(), size_t(2));
  EXPECT_EQ(of(l.session->batch_results[0]).ids, first.ids);
  EXPECT_NE(l.session->batch_results[1].status, VOCRIN_STATUS_OK);
  // Missing arrays are an error of the whole call, unlike a null buffer inside them.
  EXPECT_EQ(vocrin::parakeet::run_batch(l.session, nullptr, nullptr, 1, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
}

TEST(ParakeetBatch, PromptLanguageOutsideTheDictionaryFailsTheBatch) {
  Geometry g;
  g.prompts = 2;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(open(&l, write_model("batch_prompt.gguf", g, 13)));
  const auto u = utterances();
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  rp.language = "xx-XX";
  vocrin_test::LogCapture log;
  EXPECT_EQ(batch(l, {u[0].data(), u[1].data()}, {int32_t(u[0].size()), int32_t(u[1].size())}, &rp),
            VOCRIN_STATUS_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(log.contains("parakeet run_batch: language \"xx-XX\" not in prompt dictionary"));
}

TEST(ParakeetBatch, LengthsAfterSubsampling) {
  using vocrin::parakeet::subsampled_length;
  // Chunked steps follow n / 2 + 1: 100 gives 51, 26, 14. Regular steps round n / 2 up: 50, 25,
  // 13.
  EXPECT_EQ(subsampled_length(100, AttContextStyle::chunked_limited), 14) << "51, 26, 14";
  EXPECT_EQ(subsampled_length(100, AttContextStyle::regular), 13) << "50, 25, 13";
  EXPECT_EQ(subsampled_length(1, AttContextStyle::regular), 1);
  // Both length functions must agree for odd and even counts: 64 gives 8 regular and 9 chunked,
  // while 17 gives 3 in both styles.
  for (int n : {17, 64, 101, 751}) {
    EXPECT_EQ(subsampled_length(n, AttContextStyle::regular),
              vocrin::parakeet::frames_after_subsampling(n, AttContextStyle::regular));
    EXPECT_EQ(subsampled_length(n, AttContextStyle::chunked_limited),
              vocrin::parakeet::frames_after_subsampling(n, AttContextStyle::chunked_limited));
  }
}

}  // namespace
