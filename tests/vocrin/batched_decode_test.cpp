// The batch helpers: the greedy decode driver over a step graph whose next token is a lookup of
// the fed token in a per-utterance table (prompt feeding, width growth, the token and width caps,
// inactive utterances, the end token, abort and failing builds), feature packing, padding masks
// and the per-utterance result collection.
#include <gtest/gtest.h>

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/batched_decode.h"
#include "core/graph/compute.h"
#include "test_family.h"

namespace {

constexpr int32_t kVocab = 16, kEnd = 12;

// The token that follows `t` in utterance b.
using Next = std::function<int32_t(int32_t b, int32_t t)>;

int32_t counting(int32_t t) { return t < kEnd ? t + 1 : kEnd; }      // 4, 5, ... 11, end
int32_t endless(int32_t t) { return (t + 1) % kEnd; }                // never the end token
int32_t ends_at_once(int32_t) { return kEnd; }

int32_t ask(void* h);

struct Harness {
  vocrin_model model;
  vocrin_session session;
  ggml_backend_sched_t sched = nullptr;  // the driver's own, so only the driver asks the abort callback
  int32_t B;
  std::vector<float> table;  // [kVocab, kVocab, B]: row t of block b scores the successors of t
  vocrin::EncDecStepIO io;   // of the last graph built
  std::vector<std::pair<int32_t, int>> builds;  // width and the position it was built for
  int asked = 0, abort_from = 1 << 30;
  int fail_build = -1;  // index of the build that fails, with `fail_status`
  vocrin_status fail_status = VOCRIN_STATUS_OUT_OF_MEMORY;
  std::vector<std::vector<int32_t>> tokens;
  std::vector<bool> truncated;
  int32_t steps = -1;

  Harness(int32_t b, const Next& next) : B(b), table(size_t(kVocab * kVocab * b), 0.0f) {
    model.placement.backends.push_back(ggml_backend_cpu_init());
    session.model = &model;
    session.n_threads = 1;
    session.abort_callback = ask;
    session.abort_user_data = this;
    sched = ggml_backend_sched_new(model.placement.backends.data(), nullptr, 1, 1024, false, true);
    for (int32_t u = 0; u < b; ++u)
      for (int32_t t = 0; t < kVocab; ++t) table[size_t((u * kVocab + t) * kVocab + next(u, t))] = 1.0f;
  }
  ~Harness() { ggml_backend_sched_free(sched); }  // before the model frees its back end

  vocrin_status step(int32_t n_kv, vocrin::EncDecStepIO* out) {
    // The driver asks once per position before it widens the graph for it.
    builds.emplace_back(n_kv, asked - 1);
    if (int(builds.size()) - 1 == fail_build) return fail_status;
    if (!vocrin::graph::reset_compute_ctx(&session, 1 << 20)) return VOCRIN_STATUS_OUT_OF_MEMORY;
    ggml_context* ctx = session.compute_ctx;
    auto input = [&](ggml_type t, int64_t a, int64_t b, int64_t c, int64_t e) {
      ggml_tensor* x = ggml_new_tensor_4d(ctx, t, a, b, c, e);
      ggml_set_input(x);
      ggml_set_output(x);  // every input stays readable
      return x;
    };
    ggml_tensor* tab = input(GGML_TYPE_F32, kVocab, kVocab, B, 1);
    io.tokens = input(GGML_TYPE_I32, B, 1, 1, 1);
    io.positions = input(GGML_TYPE_I32, B, 1, 1, 1);
    io.kv_slots = input(GGML_TYPE_I64, 1, B, 1, 1);
    io.kq_mask = input(GGML_TYPE_F16, n_kv, 1, 1, B);
    ggml_tensor* rows = ggml_get_rows(ctx, tab, ggml_reshape_2d(ctx, io.tokens, 1, B));  // [kVocab, 1, B]
    io.next_tokens = ggml_argmax(ctx, ggml_reshape_2d(ctx, rows, kVocab, B));
    ggml_set_output(io.next_tokens);
    io.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(io.graph, io.next_tokens);
    for (ggml_tensor* t : {io.positions, io.kv_slots, io.kq_mask}) ggml_build_forward_expand(io.graph, t);
    // The unused inputs are leaves no node reads, which allocation alone would not resize.
    if (!ggml_backend_sched_reserve(sched, io.graph)) return VOCRIN_STATUS_OUT_OF_MEMORY;
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, io.graph)) return VOCRIN_STATUS_OUT_OF_MEMORY;
    ggml_backend_tensor_set(tab, table.data(), 0, table.size() * sizeof(float));
    *out = io;
    return VOCRIN_STATUS_OK;
  }

  vocrin::BatchedDecode decode() {
    vocrin::BatchedDecode d;
    d.sched = sched;
    d.step = [this](int32_t n_kv, vocrin::EncDecStepIO* out) { return step(n_kv, out); };
    d.prompt = {4, 5};
    d.n_kv = 2;
    d.max_new = 100;
    d.kv_cap = 64;
    d.eos = kEnd;
    d.active.assign(size_t(B), true);
    return d;
  }

  vocrin_status run(const vocrin::BatchedDecode& d) {
    return vocrin::batched_greedy_decode(&session, d, &tokens, &steps, &truncated);
  }

  // The last step's inputs, read back.
  template <typename T>
  std::vector<T> last(ggml_tensor* t) const {
    std::vector<T> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
  }
  // Row b of the last mask: 'o' visible, 'x' hidden.
  std::string mask_row(int32_t b) const {
    const std::vector<ggml_fp16_t> m = last<ggml_fp16_t>(io.kq_mask);
    const int64_t w = io.kq_mask->ne[0];
    std::string s;
    for (int64_t i = 0; i < w; ++i) {
      const float v = ggml_fp16_to_fp32(m[size_t(b * w + i)]);
      s += v == 0.0f ? 'o' : (std::isinf(v) && v < 0 ? 'x' : '?');
    }
    return s;
  }
};

int32_t ask(void* h) {
  auto* self = static_cast<Harness*>(h);
  return ++self->asked >= self->abort_from ? 1 : 0;
}

using Builds = std::vector<std::pair<int32_t, int>>;
const std::vector<int32_t> kCounted{6, 7, 8, 9, 10, 11};  // after the prompt 4, 5

TEST(BatchedDecode, FeedsThePromptThenEachUtterancesOwnTokensUntilTheEnd) {
  // Utterance 1 is inactive; utterance 2's first token is the end token.
  Harness h(3, [](int32_t b, int32_t t) { return b == 2 ? ends_at_once(t) : counting(t); });
  vocrin::BatchedDecode d = h.decode();
  d.active = {true, false, true};
  ASSERT_EQ(h.run(d), VOCRIN_STATUS_OK);
  EXPECT_EQ(h.tokens, (std::vector<std::vector<int32_t>>{kCounted, {}, {}}));
  EXPECT_EQ(h.truncated, (std::vector<bool>{false, false, false})) << "the inactive and the empty are not flagged";
  // Positions 0 .. 7; at 8 every utterance is done. The width doubles from 2 at positions 2 and 4.
  EXPECT_EQ(h.steps, 8);
  EXPECT_EQ(h.builds, (Builds{{2, -1}, {4, 2}, {8, 4}}));
  EXPECT_EQ(h.last<int32_t>(h.io.tokens), (std::vector<int32_t>{11, kEnd, kEnd})) << "done rows are fed the end";
  EXPECT_EQ(h.last<int32_t>(h.io.positions), (std::vector<int32_t>{7, 7, 7}));
  EXPECT_EQ(h.last<int64_t>(h.io.kv_slots), (std::vector<int64_t>{7, 7, 7}));
  for (int32_t b = 0; b < 3; ++b) EXPECT_EQ(h.mask_row(b), "oooooooo") << b;
}

TEST(BatchedDecode, StopsAfterMTokensOrAtTheCapAndFlagsTheUnfinished) {
  struct {
    int32_t max_new, kv_cap;
    std::vector<int32_t> tokens;
    int32_t steps;
    Builds builds;
    std::string mask;  // of the last step
  } cases[] = {
      {4, 64, {6, 7, 8, 9}, 5, {{2, -1}, {4, 2}, {8, 4}}, "oooooxxx"},  // positions 0 .. 4
      {100, 4, {6, 7, 8}, 4, {{2, -1}, {4, 2}}, "oooo"},                // four cache rows: no step at 4
      {1, 64, {6}, 2, {{2, -1}}, "oo"},                                  // the prompt steps only
      {2, 64, {6, 7}, 3, {{2, -1}, {4, 2}}, "oooxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "M " << c.max_new << ", C " << c.kv_cap);
    Harness h(2, [](int32_t, int32_t t) { return endless(t); });
    vocrin::BatchedDecode d = h.decode();
    d.active = {true, false};
    d.max_new = c.max_new;
    d.kv_cap = c.kv_cap;
    ASSERT_EQ(h.run(d), VOCRIN_STATUS_OK);
    EXPECT_EQ(h.tokens[0], c.tokens);
    EXPECT_TRUE(h.tokens[1].empty());
    EXPECT_EQ(h.truncated, (std::vector<bool>{true, false}));
    EXPECT_EQ(h.steps, c.steps);
    EXPECT_EQ(h.builds, c.builds);
    EXPECT_EQ(h.mask_row(0), c.mask.substr(0, h.mask_row(0).size())) << "width " << h.mask_row(0).size();
  }
}

TEST(BatchedDecode, WidthDoublesUpToTheCapAndNoStepRunsAtTheCap) {
  Harness h(1, [](int32_t, int32_t t) { return endless(t); });
  vocrin::BatchedDecode d = h.decode();
  d.prompt = {1, 2, 3, 4};
  d.n_kv = 64;
  d.kv_cap = 448;
  d.max_new = 1000;
  ASSERT_EQ(h.run(d), VOCRIN_STATUS_OK);
  EXPECT_EQ(h.builds, (Builds{{64, -1}, {128, 64}, {256, 128}, {448, 256}}));
  EXPECT_EQ(h.steps, 448) << "positions 0 .. 447";
  EXPECT_EQ(h.tokens[0].size(), 445u);
  EXPECT_EQ(h.last<int32_t>(h.io.positions), (std::vector<int32_t>{447}));
  EXPECT_EQ(h.mask_row(0), std::string(448, 'o'));
  EXPECT_EQ(h.truncated, (std::vector<bool>{true}));
}

TEST(BatchedDecode, AbortKeepsTheTokensSoFar) {
  Harness h(2, [](int32_t, int32_t t) { return counting(t); });
  h.abort_from = 3;  // before position 2
  ASSERT_EQ(h.run(h.decode()), VOCRIN_STATUS_ABORTED);
  EXPECT_EQ(h.session.aborted, 1);
  EXPECT_EQ(h.tokens, (std::vector<std::vector<int32_t>>{{6}, {6}})) << "the prompt's token";
}

TEST(BatchedDecode, FailingBuildsReturnTheirStatus) {
  const char* kOom = "batched decode: step graph allocation failed — out of memory";
  struct {
    int fail_build;
    vocrin_status status;
    bool message;
  } cases[] = {
      {0, VOCRIN_STATUS_OUT_OF_MEMORY, false},  // the first build's status is returned as is
      {1, VOCRIN_STATUS_OUT_OF_MEMORY, true},   // a grown graph
      {1, VOCRIN_STATUS_GGUF_LOAD_ERROR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "build " << c.fail_build << " status " << c.status);
    Harness h(2, [](int32_t, int32_t t) { return counting(t); });
    h.fail_build = c.fail_build;
    h.fail_status = c.status;
    vocrin_test::LogCapture log;
    EXPECT_EQ(h.run(h.decode()), c.status);
    EXPECT_EQ(log.count(kOom), c.message ? 1 : 0);
  }
}

// A tensor of `type` and `ne` in a CPU buffer; freed with the fixture.
struct CpuTensors {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  CpuTensors() {
    ggml_init_params ip{8 * ggml_tensor_overhead(), nullptr, true};
    ctx = ggml_init(ip);
  }
  ~CpuTensors() {
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(cpu);
  }
  void allocate() { buf = ggml_backend_alloc_ctx_tensors(ctx, cpu); }
};

template <typename T>
std::vector<T> read(ggml_tensor* t) {
  std::vector<T> v(size_t(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
  return v;
}

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

TEST(BatchHelpers, PackFeaturesPadsEveryRowToT) {
  struct {
    std::vector<std::vector<float>> features;
    std::vector<int32_t> lens;
    int32_t R, T;
    std::vector<float> want;
  } cases[] = {
      {{{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
       {3, 5},
       2,
       5,
       {1, 2, 3, 0, 0, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {{{}, {1, 2}, {3, 4, 5, 6}}, {0, 2, 4}, 1, 4, {0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    std::vector<float> out{99.0f};
    vocrin::batch::pack_features(&out, c.features, c.lens, c.R, c.T);
    EXPECT_EQ(out, c.want) << "R " << c.R;
  }
}

TEST(BatchHelpers, MasksHideThePaddedFrames) {
  CpuTensors ts;
  ggml_tensor* f32 = ggml_new_tensor_2d(ts.ctx, GGML_TYPE_F32, 5, 2);
  ggml_tensor* f16 = ggml_new_tensor_4d(ts.ctx, GGML_TYPE_F16, 5, 1, 1, 2);
  ts.allocate();
  const std::vector<int32_t> lens{3, 5};

  vocrin::batch::set_attention_mask(f32, lens, 5, 2);
  const std::vector<float> add = read<float>(f32);
  const float h = -1e30f;
  EXPECT_EQ(add, (std::vector<float>{0, 0, 0, h, h, 0, 0, 0, 0, 0}));
  EXPECT_EQ(bits(add[3]), 0xF149F2CAu);

  vocrin::batch::set_valid_mask(f32, lens, 5, 2);
  EXPECT_EQ(read<float>(f32), (std::vector<float>{1, 1, 1, 0, 0, 1, 1, 1, 1, 1}));

  // A half-precision mask gets the same rows, the hidden value as -inf.
  vocrin::batch::set_attention_mask(f16, lens, 5, 2);
  std::vector<uint16_t> want(10, 0);
  want[3] = want[4] = 0xFC00;
  std::vector<uint16_t> got;
  for (ggml_fp16_t v : read<ggml_fp16_t>(f16)) got.push_back(uint16_t(v));
  EXPECT_EQ(got, want);

  vocrin::batch::set_attention_mask(nullptr, lens, 5, 2);  // nothing to write
  vocrin::batch::set_valid_mask(nullptr, lens, 5, 2);
}

TEST(BatchHelpers, CollectResultsSnapshotsEveryUtteranceWithItsShareOfTheTimes) {
  vocrin_session s;
  s.batch_results.resize(1);  // an earlier result stays first
  s.batch_results[0].text = "earlier";
  s.phase_us[2] = 77;  // the decoder time travels in the snapshot
  const float rows[] = {10, 11, 20, 21, 30, 31};
  std::vector<float> seen;
  std::vector<std::string> texts_at_entry;
  auto decode = [&](int32_t b, const float* r) {
    texts_at_entry.push_back(s.text);
    seen.push_back(r[0]);
    s.text = "utterance " + std::to_string(b);
    s.valid = true;
    return b == 1 ? VOCRIN_STATUS_GGUF_LOAD_ERROR : VOCRIN_STATUS_OK;
  };
  ASSERT_EQ(vocrin::batch::collect_results(&s, 3, rows, 2, 900, 301, decode), VOCRIN_STATUS_OK);
  EXPECT_EQ(seen, (std::vector<float>{10, 20, 30}));
  EXPECT_EQ(texts_at_entry, (std::vector<std::string>{"", "", ""})) << "each starts from a cleared result";
  ASSERT_EQ(s.batch_results.size(), 4u);
  EXPECT_EQ(s.batch_results[0].text, "earlier");
  const vocrin_status want[] = {VOCRIN_STATUS_OK, VOCRIN_STATUS_GGUF_LOAD_ERROR, VOCRIN_STATUS_OK};
  for (int b = 0; b < 3; ++b) {
    const vocrin::RunResult& r = s.batch_results[size_t(b + 1)];
    EXPECT_EQ(r.status, want[b]) << "a failing utterance does not stop the others";
    EXPECT_EQ(r.text, "utterance " + std::to_string(b));
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.phase_us[0], 100) << "features 301 / 3";
    EXPECT_EQ(r.phase_us[1], 300) << "encoder 900 / 3";
    EXPECT_EQ(r.phase_us[2], 77);
  }

  // The abort test comes before each utterance; what was collected stays.
  s.batch_results.clear();
  int asked = 0;
  s.abort_callback = [](void* n) -> int32_t { return ++*static_cast<int*>(n) >= 2; };
  s.abort_user_data = &asked;
  seen.clear();
  EXPECT_EQ(vocrin::batch::collect_results(&s, 3, rows, 2, 900, 301, decode), VOCRIN_STATUS_ABORTED);
  EXPECT_EQ(s.aborted, 1);
  EXPECT_EQ(seen, (std::vector<float>{10}));
  EXPECT_EQ(s.batch_results.size(), 1u);
}

}  // namespace
