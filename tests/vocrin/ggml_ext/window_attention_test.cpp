// Our sliding-window attention kernel against the tensor library's masked operations (softmax
// with an F32 mask, fused attention with an F16 one) and against torch, on the operand layout of
// the graphs (head views of [hd * H, T] projections).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "ggml_ext/window_attention.h"
#include "kit/kit.h"

namespace {

// One shape of operands: head size hd, H heads, Tq queries, Tk keys and values, and a window of W
// positions. Tq must not exceed Tk, because window_mask puts the queries at the last Tq positions
// of the keys.
struct Case {
  int64_t hd, H, Tq, Tk, W;
  float value_scale;  // spread of q and k
  const char* what;
};

// x [hd * H, T] -> [hd, T, H] (a strided view)
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t H) {
  // The reshape gives [hd, H, T] and the permute swaps the last two axes without copying, so
  // neighbouring rows of one head lie hd * H floats apart. The kernel is handed these strided
  // views as they are.
  return ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, H, x->ne[1]), 0, 2, 1, 3);
}

// [Tk, Tq]: 0 where query i (at i + Tk - Tq) sees key j, else -inf.
std::vector<float> window_mask(const Case& c) {
  // Every pair starts hidden and the loop opens the visible ones, so a key ahead of its query or
  // out of the window needs no case of its own.
  std::vector<float> m(size_t(c.Tk * c.Tq), -INFINITY);
  for (int64_t i = 0; i < c.Tq; ++i)
    for (int64_t j = 0; j < c.Tk; ++j) {
      // With Tq = 50, Tk = 130 and W = 60, query 0 sits at position 80 and sees keys 21 to 80,
      // which is 60 keys with itself among them.
      const int64_t p = i + c.Tk - c.Tq;
      if (j <= p && p - j < c.W) m[size_t(i * c.Tk + j)] = 0.0f;
    }
  return m;
}

// softmax(scale q k^T + mask) v through the stock operations, as [hd * H, Tq].
ggml_tensor* stock_softmax(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                           float scale) {
  // The product puts the keys on the first axis, the one the softmax normalises. The mask is added
  // after the scaling, so 0 leaves a score alone and -inf gives it no weight.
  ggml_tensor* p = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);  // [Tk, Tq, H]
  // The product sums over the first axis, so the values are turned to [Tk, hd, H] first. They are
  // also copied, since the library takes no transposed tensor as the first factor.
  ggml_tensor* o = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)), p);  // [hd, Tq, H]
  // Puts the heads of one query side by side again. The copy is needed because the reshape takes
  // contiguous memory only.
  o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
  return ggml_reshape_2d(ctx, o, q->ne[0] * q->ne[2], q->ne[1]);
}

// The same through the library's fused attention with the mask in F16, as the encoder ran it.
ggml_tensor* stock_flash(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                         float scale) {
  // The fused operation already returns [hd, H, Tq], so the reshape below needs no permute, unlike
  // in stock_softmax.
  ggml_tensor* o = ggml_flash_attn_ext(ctx, ggml_cont(ctx, q), ggml_cont(ctx, k), ggml_cont(ctx, v),
                                       ggml_cast(ctx, mask, GGML_TYPE_F16), scale, 0.0f, 0.0f);
  ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
  return ggml_reshape_2d(ctx, o, q->ne[0] * q->ne[2], q->ne[1]);
}

// Each case is written to a model file once, and the kernel, both stock paths and the torch
// reference all take their operands from it. The kernel and the stock paths are compared inside
// the loop, the reference after it.
TEST(GgmlExtWindowAttention, MatchesMaskedStockOperationsAndTorch) {
  const Case cases[] = {
      {64, 4, 250, 250, 750, 1.0f, "Voxtral realtime's heads, a window past the utterance: causal only"},
      {64, 2, 300, 300, 100, 1.0f, "a window narrower than the utterance: tiles skipped on both sides"},
      {32, 3, 70, 70, 1, 1.0f, "a window of one: each query sees itself"},
      {48, 2, 50, 130, 60, 1.0f, "the queries are the last 50 of 130 positions"},
      {5, 2, 40, 40, 13, 3.0f, "heads of 5, a window off the key groups"},
      {128, 1, 49, 49, 20, 12.0f, "widest head, scores in the thousands, one query past a block"},
      {64, 2, 17, 17, 5, 1.0f, "fewer queries than half a block"},
      {40, 2, 200, 200, 64, 40.0f, "every score far below its row's maximum but one"},
  };
  std::vector<std::string> paths;
  std::vector<std::vector<float>> ours;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t E = c.hd * c.H;
    const float scale = 1.0f / std::sqrt(float(c.hd));
    // The sum of the sizes seeds the random operands, 1064 for the first case, and no two cases
    // here share a sum.
    vocrin_kit::ModelWriter w(uint32_t(c.hd + c.Tq + c.W));
    w.set_str("kit.block", "ggml_ext.window_attention");
    w.set_u32("cfg.heads", uint32_t(c.H));
    w.set_f32("cfg.scale", scale);
    w.set_u32("cfg.window", uint32_t(c.W));
    w.add("in.q", {E, c.Tq}, c.value_scale);
    w.add("in.k", {E, c.Tk}, c.value_scale);
    w.add("in.v", {E, c.Tk}, 1.0f);
    // The stock operations read this mask, while our kernel is given only the window length.
    // Agreement therefore also tests how the kernel places the window.
    w.add_values("mask", {c.Tk, c.Tq}, window_mask(c));
    // The running number keeps the file names apart; all the files must still exist when the
    // reference reads them after the loop.
    paths.push_back(vocrin_kit::temp_file("window_attn_" + std::to_string(paths.size()) + ".gguf"));
    ASSERT_TRUE(w.write(paths.back()));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(paths.back()));
    auto operands = [&](ggml_context* ctx) {
      return std::array<ggml_tensor*, 3>{heads(ctx, m.tensor("in.q"), c.hd, c.H), heads(ctx, m.tensor("in.k"), c.hd, c.H),
                                          heads(ctx, m.tensor("in.v"), c.hd, c.H)};
    };
    auto kernel = [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
      auto [q, k, v] = operands(ctx);
      // A refusal ends the graph without a result, and the check for an empty output below reports
      // it.
      if (!vocrin::ggml_ext::window_attention_supported(q, k, v, c.W)) return nullptr;
      return ggml_reshape_2d(ctx, vocrin::ggml_ext::window_attention(ctx, q, k, v, scale, c.W), E, c.Tq);
    };
    const std::vector<float> got = vocrin_kit::compute(kernel, {}, 3);
    ASSERT_FALSE(got.empty()) << "operands refused";
    const std::vector<float> one = vocrin_kit::compute(kernel, {}, 1);
    ASSERT_EQ(one.size(), got.size());
    // Compared bit by bit, not within a tolerance: how the work is split between threads must not
    // change the arithmetic. The size check above keeps memcmp inside both buffers.
    EXPECT_EQ(std::memcmp(one.data(), got.data(), got.size() * sizeof(float)), 0) << "the same bits at 1 and 3 threads";
    for (auto* stock : {stock_softmax, stock_flash}) {
      const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
        auto [q, k, v] = operands(ctx);
        return stock(ctx, q, k, v, m.tensor("mask"), scale);
      });
      EXPECT_TRUE(vocrin_kit::all_close(got, want, vocrin_kit::kF32Tolerance))
          << (stock == stock_softmax ? "softmax with the mask" : "fused attention with the mask");
    }
    ours.push_back(got);
  }
  ASSERT_TRUE(vocrin_kit::run_reference(paths));
  // Entry i of ours belongs to paths[i], because every pass of the loop above adds one of each.
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(vocrin_kit::all_close(ours[i], vocrin_kit::read_reference(paths[i]), vocrin_kit::kF32Tolerance));
  }
}

TEST(GgmlExtWindowAttention, RefusesOperandsItCannotTake) {
  // The context allocates no data, so the support check has to decide from types, shapes and
  // strides alone.
  ggml_init_params p{ggml_tensor_overhead() * 64, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  auto t = [&](ggml_type type, int64_t hd, int64_t T, int64_t H) { return ggml_new_tensor_3d(ctx, type, hd, T, H); };
  ggml_tensor* q = t(GGML_TYPE_F32, 64, 32, 2);
  ggml_tensor* kv = t(GGML_TYPE_F32, 64, 50, 2);
  // The accepted base: 32 queries against 50 keys and values. Without it, a check that refused
  // everything would pass the rest of this test.
  EXPECT_TRUE(vocrin::ggml_ext::window_attention_supported(q, kv, kv, 8));
  // Each row spoils the accepted operands in one respect. The last one transposes [32, 64, 2] into
  // the very shape of q, so only its strides, with neighbouring elements 32 floats apart, can give
  // it away.
  const struct {
    ggml_tensor *q, *k, *v;
    int64_t window;
    const char* what;
  } refused[] = {
      {q, kv, kv, 0, "an empty window"},
      {q, t(GGML_TYPE_F16, 64, 50, 2), kv, 8, "F16 keys"},
      {t(GGML_TYPE_F32, 136, 32, 2), t(GGML_TYPE_F32, 136, 50, 2), t(GGML_TYPE_F32, 136, 50, 2), 8,
       "head size above 128"},
      {t(GGML_TYPE_F32, 64, 51, 2), kv, kv, 8, "more queries than positions"},
      {q, t(GGML_TYPE_F32, 64, 50, 1), t(GGML_TYPE_F32, 64, 50, 1), 8, "head counts differ"},
      {q, kv, t(GGML_TYPE_F32, 64, 49, 2), 8, "key and value counts differ"},
      {ggml_transpose(ctx, t(GGML_TYPE_F32, 32, 64, 2)), kv, kv, 8, "strided rows"},
  };
  for (const auto& r : refused)
    EXPECT_FALSE(vocrin::ggml_ext::window_attention_supported(r.q, r.k, r.v, r.window)) << r.what;
  ggml_free(ctx);
}

}  // namespace
