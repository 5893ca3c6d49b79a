// Our attention kernel against the tensor library's own softmax attention and against torch, on
// the operand layout of the graphs (head views of [hd * H, T] projections).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ggml_ext/attention.h"
#include "kit/kit.h"

namespace {

// Runs the attention kernel on operands read from a small model file per case, first at 3 threads
// and then at 1, and checks the result against a graph of stock operations. The torch reference
// runs once after the loop, over all the files, and is compared with the results kept from each
// case. A Case gives head size, head count, query count and key count, so the projections are hd *
// H floats wide. The second test computes nothing: it only asks the support check about tensors
// that have a shape but no data.
struct Case {
  int64_t hd, H, Tq, Tk;
  float value_scale;  // spread of q and k: large values give scores far beyond exp's range
  const char* what;
};

// x [hd * H, T] -> [hd, T, H] (a strided view)
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t H) {
  // The reshape needs a contiguous x. The permute then swaps heads and frames without copying, so
  // the rows of one head lie hd * H floats apart: with hd 64 and H 6, rows of 64 floats start
  // every 384 floats.
  return ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, H, x->ne[1]), 0, 2, 1, 3);
}

// softmax(scale q k^T) v through the stock operations, as [hd * H, Tq].
ggml_tensor* stock(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale) {
  // Keys come out innermost, and that is the axis the softmax normalizes, so each query's weights
  // sum to one over its Tk keys.
  ggml_tensor* p = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f);  // [Tk, Tq, H]
  // ggml_mul_mat contracts the innermost axis of both operands, so v must become [Tk, hd, H] to
  // meet the weights. It rejects a transposed first operand, hence the copy.
  ggml_tensor* o = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)), p);  // [hd, Tq, H]
  o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
  return ggml_reshape_2d(ctx, o, q->ne[0] * q->ne[2], q->ne[1]);
}

TEST(GgmlExtAttention, MatchesStockOperationsAndTorch) {
  const Case cases[] = {
      {64, 6, 100, 77, 1.0f, "whisper heads; partial query block, key count not a multiple of six"},
      {16, 2, 16, 1, 1.0f, "fewest queries, one key"},
      {128, 1, 33, 200, 1.0f, "widest head; one query in the last block"},
      {48, 3, 40, 13, 1.0f, "three vectors per head"},
      {32, 2, 64, 150, 12.0f, "scores in the thousands, their maximum moving from key tile to key tile"},
      {36, 8, 100, 77, 1.0f, "heads of 36 (Moonshine tiny), padded to 48 inside"},
      {52, 8, 60, 50, 1.0f, "heads of 52 (Moonshine base), padded to 64 inside"},
      {5, 3, 20, 9, 3.0f, "heads of 5: one vector, mostly padding"},
      {120, 1, 17, 70, 1.0f, "heads of 120: the widest form, its last vector partly padding"},
      {32, 4, 30, 5, 40.0f, "five keys in one partial group: queries whose every score lies far below zero"},
  };
  // Both vectors grow by one entry per case and share the index of cases, which the last loop
  // relies on.
  std::vector<std::string> paths;
  std::vector<std::vector<float>> ours;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t E = c.hd * c.H;
    const float scale = 1.0f / std::sqrt(float(c.hd));
    vocrin_kit::ModelWriter w(uint32_t(c.hd + c.Tq));
    w.set_str("kit.block", "ggml_ext.attention");
    w.set_u32("cfg.heads", uint32_t(c.H));
    w.set_f32("cfg.scale", scale);
    // One factor spreads both q and k, so the scores grow with its square: 12 makes them 144 times
    // larger. The output is a weighted mean of v, which keeps a spread of 1 and so stays in reach
    // of the same tolerance.
    w.add("in.q", {E, c.Tq}, c.value_scale);
    w.add("in.k", {E, c.Tk}, c.value_scale);
    w.add("in.v", {E, c.Tk}, 1.0f);
    // The number keeps the names distinct; the reference reads every file after the loop, so a
    // later case must not overwrite an earlier one.
    paths.push_back(vocrin_kit::temp_file("attn_" + std::to_string(paths.size()) + ".gguf"));
    ASSERT_TRUE(w.write(paths.back()));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(paths.back()));
    auto operands = [&](ggml_context* ctx) {
      return std::array<ggml_tensor*, 3>{heads(ctx, m.tensor("in.q"), c.hd, c.H), heads(ctx, m.tensor("in.k"), c.hd, c.H),
                                          heads(ctx, m.tensor("in.v"), c.hd, c.H)};
    };
    auto kernel = [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
      auto [q, k, v] = operands(ctx);
      if (!vocrin::ggml_ext::attention_supported(q, k, v, nullptr)) return nullptr;
      return ggml_reshape_2d(ctx, vocrin::ggml_ext::attention(ctx, q, k, v, scale), E, c.Tq);
    };
    const std::vector<float> got = vocrin_kit::compute(kernel, {}, 3);
    const std::vector<float> one = vocrin_kit::compute(kernel, {}, 1);
    ASSERT_EQ(one.size(), got.size());
    // Comparing bytes is stricter than comparing floats, since it also tells 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(one.data(), got.data(), got.size() * sizeof(float)), 0) << "the same bits at 1 and 3 threads";
    const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      auto [q, k, v] = operands(ctx);
      return stock(ctx, q, k, v, scale);
    });
    ASSERT_FALSE(got.empty()) << "operands refused";
    EXPECT_TRUE(vocrin_kit::all_close(got, want, vocrin_kit::kF32Tolerance));
    ours.push_back(got);
  }
  ASSERT_TRUE(vocrin_kit::run_reference(paths));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(vocrin_kit::all_close(ours[i], vocrin_kit::read_reference(paths[i]), vocrin_kit::kF32Tolerance));
  }
}

TEST(GgmlExtAttention, RefusesOperandsItCannotTake) {
  ggml_init_params p{ggml_tensor_overhead() * 64, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  auto t = [&](ggml_type type, int64_t hd, int64_t T, int64_t H) { return ggml_new_tensor_3d(ctx, type, hd, T, H); };
  ggml_tensor* q = t(GGML_TYPE_F32, 64, 32, 2);
  ggml_tensor* kv = t(GGML_TYPE_F32, 64, 50, 2);
  EXPECT_TRUE(vocrin::ggml_ext::attention_supported(q, kv, kv, nullptr));
  // The accepted call above is the baseline that these rows depart from. The last one has the
  // shape of q, [64, 32, 2], but its neighbouring elements lie 32 floats apart.
  const struct {
    ggml_tensor *q, *k, *v, *mask;
    const char* what;
  } refused[] = {
      {q, kv, kv, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 50, 32), "a mask"},
      {q, t(GGML_TYPE_F16, 64, 50, 2), kv, nullptr, "F16 keys"},
      {t(GGML_TYPE_F32, 136, 32, 2), t(GGML_TYPE_F32, 136, 50, 2), t(GGML_TYPE_F32, 136, 50, 2), nullptr,
       "head size above 128"},
      {q, t(GGML_TYPE_F32, 48, 50, 2), t(GGML_TYPE_F32, 48, 50, 2), nullptr, "key and query sizes differ"},
      {t(GGML_TYPE_F32, 64, vocrin::ggml_ext::kMinQueries - 1, 2), kv, kv, nullptr, "too few queries"},
      {q, t(GGML_TYPE_F32, 64, 50, 1), t(GGML_TYPE_F32, 64, 50, 1), nullptr, "head counts differ"},
      {q, kv, t(GGML_TYPE_F32, 64, 49, 2), nullptr, "key and value counts differ"},
      {ggml_transpose(ctx, t(GGML_TYPE_F32, 32, 64, 2)), kv, kv, nullptr, "strided rows"},
  };
  for (const auto& r : refused) EXPECT_FALSE(vocrin::ggml_ext::attention_supported(r.q, r.k, r.v, r.mask)) << r.what;
  ggml_free(ctx);
}

}  // namespace
