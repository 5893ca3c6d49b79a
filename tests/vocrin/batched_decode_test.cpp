// The batched greedy decode driver over a step graph whose next token is a table lookup of the fed
// token: prompt feeding, the growth of the attended length, the position and length caps, unusable
// utterances, the end token and abort.
#include <gtest/gtest.h>

#include <ggml-cpu.h>

#include <vector>

#include "core/batched_decode.h"
#include "core/graph/compute.h"

namespace {

constexpr int32_t kVocab = 16, kEnd = 12;

// Token t is followed by t + 1; the end token by itself.
std::vector<float> successor_table() {
  std::vector<float> t(size_t(kVocab * kVocab), 0.0f);
  for (int32_t i = 0; i < kVocab; ++i) t[size_t(i * kVocab + (i < kEnd ? i + 1 : kEnd))] = 1.0f;
  return t;
}

struct Harness {
  vocrin_model model;
  vocrin_session session;
  std::vector<int32_t> lengths;  // the attended length of every graph built
  std::vector<float> table = successor_table();
  std::vector<std::vector<int32_t>> tokens;
  std::vector<bool> truncated;

  Harness() {
    model.placement.backends.push_back(ggml_backend_cpu_init());
    session.model = &model;
    session.n_threads = 1;
  }

  vocrin::BatchedDecode decode(int32_t B) {
    vocrin::BatchedDecode d;
    d.step = [this, B](int32_t n_kv, vocrin::EncDecStepIO* io) {
      lengths.push_back(n_kv);
      if (!vocrin::graph::reset_compute_ctx(&session, 1 << 20) || !vocrin::graph::ensure_scheduler(&session))
        return VOCRIN_STATUS_OUT_OF_MEMORY;
      ggml_context* ctx = session.compute_ctx;
      auto input = [&](ggml_type t, int64_t a, int64_t b, int64_t c, int64_t e) {
        ggml_tensor* x = ggml_new_tensor_4d(ctx, t, a, b, c, e);
        ggml_set_input(x);
        ggml_set_output(x);  // every input stays readable
        return x;
      };
      ggml_tensor* tab = input(GGML_TYPE_F32, kVocab, kVocab, 1, 1);
      io->token_ids = input(GGML_TYPE_I32, B, 1, 1, 1);
      io->pos_ids = input(GGML_TYPE_I32, B, 1, 1, 1);
      io->kv_idx = input(GGML_TYPE_I64, 1, B, 1, 1);
      io->self_mask = input(GGML_TYPE_F16, n_kv, 1, 1, B);
      io->out = ggml_argmax(ctx, ggml_get_rows(ctx, tab, io->token_ids));
      ggml_set_output(io->out);
      io->graph = ggml_new_graph(ctx);
      ggml_build_forward_expand(io->graph, io->out);
      for (ggml_tensor* t : {io->pos_ids, io->kv_idx, io->self_mask}) ggml_build_forward_expand(io->graph, t);
      ggml_backend_sched_reset(session.sched);
      if (!ggml_backend_sched_alloc_graph(session.sched, io->graph)) return VOCRIN_STATUS_OUT_OF_MEMORY;
      ggml_backend_tensor_set(tab, table.data(), 0, table.size() * sizeof(float));
      return VOCRIN_STATUS_OK;
    };
    d.prompt = {4, 5};
    d.n_kv = 2;
    d.max_pos = 100;
    d.max_n_kv = 64;
    d.eos = kEnd;
    d.usable.assign(size_t(B), true);
    return d;
  }

  vocrin_status run(const vocrin::BatchedDecode& d) {
    return vocrin::batched_greedy_decode(&session, d, &tokens, &truncated);
  }
};

TEST(BatchedDecode, FeedsThePromptThenEachUtterancesOwnTokensUntilTheEnd) {
  Harness h;
  vocrin::BatchedDecode d = h.decode(3);
  d.usable = {true, false, true};
  ASSERT_EQ(h.run(d), VOCRIN_STATUS_OK);
  const std::vector<int32_t> want{6, 7, 8, 9, 10, 11};  // after 4, 5 at positions 0 and 1
  EXPECT_EQ(h.tokens, (std::vector<std::vector<int32_t>>{want, {}, want}));
  EXPECT_EQ(h.truncated, (std::vector<bool>{false, false, false}));
  // Positions 0 .. 7 were fed: the length doubles from 2 when position 2 and position 4 need more.
  EXPECT_EQ(h.lengths, (std::vector<int32_t>{2, 4, 8}));
}

TEST(BatchedDecode, StopsAtTheCapsAndFlagsTheUnfinished) {
  struct {
    int32_t max_pos, max_n_kv;
    std::vector<int32_t> tokens;
    std::vector<int32_t> lengths;
  } cases[] = {
      {5, 64, {6, 7, 8, 9}, {2, 4, 8}},  // positions 0 .. 4
      {100, 4, {6, 7, 8}, {2, 4}},       // four cache rows: positions 0 .. 3
      {1, 64, {}, {2}},                  // the prompt does not fit
  };
  for (const auto& c : cases) {
    Harness h;
    vocrin::BatchedDecode d = h.decode(2);
    d.usable = {true, false};
    d.max_pos = c.max_pos;
    d.max_n_kv = c.max_n_kv;
    ASSERT_EQ(h.run(d), VOCRIN_STATUS_OK) << c.max_pos;
    EXPECT_EQ(h.tokens[0], c.tokens) << c.max_pos;
    EXPECT_TRUE(h.tokens[1].empty());
    EXPECT_EQ(h.truncated, (std::vector<bool>{true, false})) << c.max_pos;
    EXPECT_EQ(h.lengths, c.lengths) << c.max_pos;
  }
}

int32_t abort_at_third(void* calls) { return ++*static_cast<int*>(calls) >= 3; }

TEST(BatchedDecode, NoUsableUtteranceBuildsNothingAndAbortStops) {
  {
    Harness h;
    vocrin::BatchedDecode d = h.decode(2);
    d.usable = {false, false};
    ASSERT_EQ(h.run(d), VOCRIN_STATUS_OK);
    EXPECT_TRUE(h.lengths.empty());
    EXPECT_EQ(h.tokens, (std::vector<std::vector<int32_t>>{{}, {}}));
  }
  Harness h;
  int calls = 0;
  h.session.abort_callback = abort_at_third;
  h.session.abort_user_data = &calls;
  EXPECT_EQ(h.run(h.decode(2)), VOCRIN_STATUS_ABORTED);
  EXPECT_EQ(h.session.aborted, 1);
}

}  // namespace
