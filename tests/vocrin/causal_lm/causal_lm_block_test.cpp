// The causal decoder block in its five forms against a torch block (rotary written out, grouped
// key-value heads repeated), with F32 and F16 caches, flash and plain attention: a whole prompt,
// a prompt continued by a chunk and by single steps, the last position alone, and two sequences
// side by side in a batched cache.
#include <gtest/gtest.h>

#include <ggml-cpu.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/causal_lm/causal_lm.h"
#include "kit/kit.h"
#include "test_family.h"

namespace {

using vocrin::causal_lm::Hparams;
using vocrin::causal_lm::KvCache;
using vocrin::causal_lm::LayerWeights;

// kH * kHd equals kD, and with 2 key-value heads for 4 query heads a key-value head serves two of
// them. kCtx is wider than the kT positions used, so a chunk or batched step sees cache rows that
// must be masked.
constexpr int64_t kD = 32, kH = 4, kHkv = 2, kHd = 8, kFf = 24, kT = 7, kB = 2, kLayers = 2, kCtx = 16;
constexpr int32_t kLayer = 1;  // the second layer of the cache, so layer offsets matter

// One case file: the weights, x [d, T, B] and the positions [T, B].
std::string write_case(const std::string& name, bool f16_cache) {
  vocrin_kit::ModelWriter w(7);
  w.set_str("kit.block", "causal_lm.block");
  w.set_i32("cfg.n_head", kH);
  w.set_i32("cfg.n_head_kv", kHkv);
  w.set_i32("cfg.head_dim", kHd);
  // The torch result is computed from the file, while the block under test reads hp_, so the cfg
  // values here and those in SetUp have to be changed together.
  w.set_f32("cfg.rms_eps", 1e-6f);
  w.set_f32("cfg.rope_base", 10000.0f);
  w.set_i32("cfg.f16_cache", f16_cache ? 1 : 0);
  w.add("attn_norm", {kD}, 1.0f);
  w.add("ffn_norm", {kD}, 1.0f);
  w.add("ffn_norm_scale", {kD}, 1.0f);
  w.add("wq", {kD, kH * kHd}, 0.3f);
  w.add("wk", {kD, kHkv * kHd}, 0.3f);
  w.add("wv", {kD, kHkv * kHd}, 0.3f);
  w.add("wo", {kH * kHd, kD}, 0.3f);
  w.add("q_norm", {kHd}, 1.0f);
  w.add("k_norm", {kHd}, 1.0f);
  // Gate and up are written already fused, 2 * 24 = 48 rows, because the layer record takes them
  // as one tensor.
  w.add("ffn_gate_up", {kD, 2 * kFf}, 0.3f);
  w.add("ffn_down", {kFf, kD}, 0.3f);
  w.add("in.x", {kD, kT, kB}, 1.0f);
  std::vector<int32_t> pos;
  for (int64_t b = 0; b < kB; ++b)
    for (int64_t t = 0; t < kT; ++t) pos.push_back(int32_t(t));
  w.add_i32("in.pos", {kT, kB}, pos);
  const std::string path = vocrin_kit::temp_file(name);
  EXPECT_TRUE(w.write(path));
  return path;
}

// Input tensors of one graph and the values uploaded into them once it is allocated.
struct Inputs {
  // The bytes are kept here because a graph tensor has no memory until the graph is allocated, and
  // the caller's vector may be a temporary that is gone by then.
  std::vector<std::pair<ggml_tensor*, std::vector<uint8_t>>> items;
  template <typename T>
  ggml_tensor* add(ggml_context* ctx, ggml_type type, std::vector<int64_t> ne, const std::vector<T>& values) {
    ne.resize(4, 1);
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
    ggml_set_input(t);
    // No conversion takes place: T has to have the element size of the ggml type, such as
    // ggml_fp16_t for F16 or int64_t for I64.
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    items.emplace_back(t, std::move(bytes));
    return t;
  }
  void upload() {
    for (auto& [t, bytes] : items) ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    // The tensors belong to the graph just built, so they are dropped and a second upload does
    // nothing.
    items.clear();
  }
};

std::vector<int32_t> range32(int32_t from, int32_t n) {
  std::vector<int32_t> v;
  for (int32_t i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}
std::vector<int64_t> range64(int64_t from, int64_t n) {
  std::vector<int64_t> v;
  for (int64_t i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

// The causal mask of Tc rows after n_past positions, rows of n_kv values.
std::vector<ggml_fp16_t> causal(int32_t n_kv, int32_t Tc, int32_t n_past) {
  std::vector<ggml_fp16_t> m(size_t(n_kv) * size_t(Tc));
  EXPECT_TRUE(vocrin::causal_lm::prefill_mask(m.data(), n_kv, Tc, n_past));
  return m;
}

// Columns [from, from + n) of sequence b of a [d, T, B] result.
std::vector<float> columns(const std::vector<float>& all, int64_t b, int64_t from, int64_t n) {
  // Column 4 of sequence 1 starts at (1 * 7 + 4) * 32 = 352.
  const auto at = all.begin() + long((b * kT + from) * kD);
  return {at, at + long(n * kD)};
}

class CausalBlock : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  // Runs once for the suite, so torch works through both files in one go and the four parameter
  // combinations share the results. Index 0 is the F32 case and index 1 the F16 one, which SetUp
  // relies on.
  static void SetUpTestSuite() {
    paths_ = {write_case("causal_block_f32.gguf", false), write_case("causal_block_f16.gguf", true)};
    ASSERT_TRUE(vocrin_kit::run_reference(paths_));
  }

  void SetUp() override {
    std::tie(flash_, f16_) = GetParam();
    const std::string& path = paths_[f16_ ? 1 : 0];
    ASSERT_TRUE(model_.open(path));
    want_ = vocrin_kit::read_reference(path);
    ASSERT_EQ(want_.size(), size_t(kD * kT * kB));
    cpu_ = ggml_backend_cpu_init();
    hp_.n_head = kH;
    hp_.n_head_kv = kHkv;
    hp_.head_dim = kHd;
    hp_.n_ctx_orig = 4096;
    hp_.rms_eps = 1e-6f;
    hp_.rope_freq_base = 10000.0f;
    auto t = [&](const char* n) { return model_.tensor(n); };
    // The fields are filled by position and all have the same type, so two swapped names would
    // still compile; the order must follow the declaration of LayerWeights.
    w_ = LayerWeights{t("attn_norm"), t("ffn_norm"), t("wq"), t("wk"),       t("wv"),
                      t("wo"),        t("q_norm"),   t("k_norm"), t("ffn_gate_up"), t("ffn_down"),
                      t("ffn_norm_scale")};
  }
  void TearDown() override {
    // gtest calls TearDown even after a failed assertion in SetUp, when cpu_ may still be null.
    // The cache is released before the backend it was created on.
    cache_.release();
    if (cpu_ != nullptr) ggml_backend_free(cpu_);
  }

  void make_cache(int32_t n_seq) {
    ASSERT_TRUE(vocrin::causal_lm::kv_init_batched(&cache_, cpu_, kCtx, kLayers, kHkv, kHd, f16_ ? 1 : 0, n_seq));
  }

  // Columns [from, from + n) of sequence b of the input, as a fresh [d, n] tensor.
  ggml_tensor* x_of(ggml_context* ctx, int64_t b, int64_t from, int64_t n) {
    ggml_tensor* x = model_.tensor("in.x");
    // The byte offset skips b whole sequences and then the columns before from. The view is made
    // contiguous so the block receives a plain tensor of its own.
    return ggml_cont(ctx, ggml_view_2d(ctx, x, kD, n, x->nb[1], x->nb[2] * size_t(b) + x->nb[1] * size_t(from)));
  }

  std::vector<float> run(const std::function<ggml_tensor*(ggml_context*, ggml_cgraph*, Inputs&)>& build) {
    Inputs in;
    // Building records the inputs, and the second callback fills them once compute has allocated
    // the graph. A build that returns null gives an empty result, which the tests without flash
    // rely on.
    return vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph* gf) { return build(ctx, gf, in); },
                               [&] { in.upload(); });
  }

  // The whole prompt of sequence b (or its first T positions).
  std::vector<float> prefill(int64_t b, int32_t T, bool last_only = false) {
    return run([&](ggml_context* ctx, ggml_cgraph* gf, Inputs& in) {
      vocrin::causal_lm::PrefillOptions o;
      o.use_flash = flash_;
      o.last_only = last_only;
      o.sequence = int32_t(b);
      // The cache width equals the prompt length, so the mask is square, with row t open up to and
      // including column t.
      ggml_tensor* mask = in.add(ctx, GGML_TYPE_F16, {T, T}, causal(T, T, 0));
      ggml_tensor* pos = in.add(ctx, GGML_TYPE_I32, {T}, range32(0, T));
      return vocrin::causal_lm::block_prefill(ctx, gf, x_of(ctx, b, 0, T), w_, hp_, cache_, kLayer, T, mask, pos, o,
                                              cache_.n_seq);
    });
  }

  // An F16 cache rounds keys and values to half precision, so its results get their own tolerance.
  vocrin_kit::Tolerance tol() const { return f16_ ? vocrin_kit::kF16Tolerance : vocrin_kit::kF32Tolerance; }

  static std::vector<std::string> paths_;
  bool flash_ = false, f16_ = false;
  vocrin_kit::CpuModel model_;
  std::vector<float> want_;
  ggml_backend_t cpu_ = nullptr;
  Hparams hp_;
  LayerWeights w_;
  KvCache cache_;
};
std::vector<std::string> CausalBlock::paths_;

TEST_P(CausalBlock, PrefillOfEachSequenceMatchesTorchAndItsLastPositionAlone) {
  make_cache(int32_t(kB));
  for (int64_t b = 0; b < kB; ++b) {
    SCOPED_TRACE("sequence " + std::to_string(b));
    EXPECT_TRUE(vocrin_kit::all_close(prefill(b, kT), columns(want_, b, 0, kT), tol()));
    // The same prompt runs a second time over the same cache rows, and this time the result holds
    // one column, position 6.
    EXPECT_TRUE(vocrin_kit::all_close(prefill(b, kT, true), columns(want_, b, kT - 1, 1), tol()));
  }
}

TEST_P(CausalBlock, ChunkAndStepsContinueAPrefilledPrompt) {
  make_cache(1);
  constexpr int32_t kPast = 4, kChunk = kT - kPast;
  ASSERT_TRUE(vocrin_kit::all_close(prefill(0, kPast), columns(want_, 0, 0, kPast), tol()));
  // A chunk over a wider cache than it needs: the positions beyond are masked.
  const std::vector<float> chunk = run([&](ggml_context* ctx, ggml_cgraph* gf, Inputs& in) {
    // The three rows open 5, 6 and 7 of the 16 cache columns.
    ggml_tensor* mask = in.add(ctx, GGML_TYPE_F16, {kCtx, kChunk}, causal(int32_t(kCtx), kChunk, kPast));
    ggml_tensor* pos = in.add(ctx, GGML_TYPE_I32, {kChunk}, range32(kPast, kChunk));
    // Rows say where in the cache the keys and values are written, positions drive the rotary
    // embedding; they coincide here but have separate inputs and integer types.
    ggml_tensor* rows = in.add(ctx, GGML_TYPE_I64, {kChunk}, range64(kPast, kChunk));
    return vocrin::causal_lm::block_chunk(ctx, gf, x_of(ctx, 0, kPast, kChunk), w_, hp_, cache_, kLayer, kChunk,
                                          int32_t(kCtx), mask, pos, rows, flash_);
  });
  EXPECT_TRUE(vocrin_kit::all_close(chunk, columns(want_, 0, kPast, kChunk), tol()));

  // The same positions again one token at a time overwrite the same rows with the same values.
  for (int32_t p = kPast; p < kT; ++p) {
    SCOPED_TRACE("position " + std::to_string(p));
    const std::vector<float> step = run([&](ggml_context* ctx, ggml_cgraph* gf, Inputs& in) {
      // The cache view grows with the position, 5 then 6 then 7 columns, so the one mask row is
      // fully open.
      ggml_tensor* mask = in.add(ctx, GGML_TYPE_F16, {p + 1}, causal(p + 1, 1, p));
      ggml_tensor* pos = in.add(ctx, GGML_TYPE_I32, {1}, range32(p, 1));
      ggml_tensor* row = in.add(ctx, GGML_TYPE_I64, {1}, range64(p, 1));
      return vocrin::causal_lm::block_step(ctx, gf, x_of(ctx, 0, p, 1), w_, hp_, cache_, kLayer, p + 1, mask, pos, row,
                                           flash_);
    });
    EXPECT_TRUE(vocrin_kit::all_close(step, columns(want_, 0, p, 1), tol()));
  }
}

TEST_P(CausalBlock, BatchedPrefillAndStepsEqualEachSequenceAlone) {
  make_cache(int32_t(kB));
  constexpr int32_t kPast = 5;
  // Declared before both runs because the refusals of the prefill and of the step are looked up in
  // it.
  vocrin_test::LogCapture log;
  auto batched_prefill = [&](ggml_context* ctx, ggml_cgraph* gf, Inputs& in) -> ggml_tensor* {
    std::vector<ggml_fp16_t> mask;
    std::vector<int32_t> pos;
    std::vector<int64_t> rows;
    for (int64_t b = 0; b < kB; ++b) {
      // One 5 x 5 mask per sequence, stacked along the last dimension.
      const std::vector<ggml_fp16_t> m = causal(kPast, kPast, 0);
      mask.insert(mask.end(), m.begin(), m.end());
      for (int32_t t = 0; t < kPast; ++t) {
        pos.push_back(t);
        // Row numbers count within a sequence, so they start at 0 again for the second one.
        rows.push_back(t);
      }
    }
    // Joining along dimension 2 gives [32, 5, 2], one slice per sequence.
    ggml_tensor* x = ggml_concat(ctx, ggml_reshape_3d(ctx, x_of(ctx, 0, 0, kPast), kD, kPast, 1),
                                 ggml_reshape_3d(ctx, x_of(ctx, 1, 0, kPast), kD, kPast, 1), 2);
    ggml_tensor* m = in.add(ctx, GGML_TYPE_F16, {kPast, kPast, 1, kB}, mask);
    ggml_tensor* p = in.add(ctx, GGML_TYPE_I32, {kPast * kB}, pos);
    ggml_tensor* r = in.add(ctx, GGML_TYPE_I64, {kPast, kB}, rows);
    return vocrin::causal_lm::block_prefill_batched(ctx, gf, x, w_, hp_, cache_, kLayer, kPast, int32_t(kB), m, p, r,
                                                    flash_);
  };
  const std::vector<float> pre = run(batched_prefill);
  if (!flash_) {
    EXPECT_TRUE(pre.empty());
    EXPECT_TRUE(log.contains("causal_lm block_prefill_batched: non-flash unsupported"));
  } else {
    ASSERT_EQ(pre.size(), size_t(kD * kPast * kB));
    for (int64_t b = 0; b < kB; ++b) {
      const std::vector<float> got(pre.begin() + long(b * kPast * kD), pre.begin() + long((b + 1) * kPast * kD));
      EXPECT_TRUE(vocrin_kit::all_close(got, columns(want_, b, 0, kPast), tol())) << "sequence " << b;
    }
  }
  if (!flash_) {
    // Without flash the cache is filled per sequence and the batched step refuses.
    for (int64_t b = 0; b < kB; ++b) prefill(b, kPast);
  }
  // Both sequences step at their positions; the second one stands one position behind.
  const int32_t at[kB] = {kPast, kPast - 1};
  const std::vector<float> step = run([&](ggml_context* ctx, ggml_cgraph* gf, Inputs& in) {
    std::vector<ggml_fp16_t> mask;
    for (int64_t b = 0; b < kB; ++b) {
      // Sequence 0 feeds position 5 and opens 6 columns; sequence 1 feeds position 4 again, which
      // the prefill has already stored, and opens 5. One shared position or mask for the batch
      // would give the wrong output for one of them.
      const std::vector<ggml_fp16_t> m = causal(int32_t(kCtx), 1, at[b]);
      mask.insert(mask.end(), m.begin(), m.end());
    }
    ggml_tensor* x = ggml_concat(ctx, x_of(ctx, 0, at[0], 1), x_of(ctx, 1, at[1], 1), 1);
    ggml_tensor* m = in.add(ctx, GGML_TYPE_F16, {kCtx, 1, 1, kB}, mask);
    ggml_tensor* p = in.add(ctx, GGML_TYPE_I32, {kB}, std::vector<int32_t>{at[0], at[1]});
    ggml_tensor* r = in.add(ctx, GGML_TYPE_I64, {1, kB}, std::vector<int64_t>{at[0], at[1]});
    return vocrin::causal_lm::block_step_batched(ctx, gf, x, w_, hp_, cache_, kLayer, int32_t(kCtx), int32_t(kB), m,
                                                 p, r, flash_);
  });
  if (!flash_) {
    EXPECT_TRUE(step.empty());
    EXPECT_TRUE(log.contains("causal_lm block_step_batched: non-flash path unsupported"));
    return;
  }
  ASSERT_EQ(step.size(), size_t(kD * kB));
  for (int64_t b = 0; b < kB; ++b) {
    const std::vector<float> got(step.begin() + long(b * kD), step.begin() + long((b + 1) * kD));
    EXPECT_TRUE(vocrin_kit::all_close(got, columns(want_, b, at[b], 1), tol())) << "sequence " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, CausalBlock, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           // Test names are built from the parameters, for example PlainF16Cache
                           // for flash off with an F16 cache; gtest needs them to be unique and
                           // free of spaces.
                           return std::string(std::get<0>(info.param) ? "Flash" : "Plain") +
                                  (std::get<1>(info.param) ? "F16Cache" : "F32Cache");
                         });

}  // namespace
