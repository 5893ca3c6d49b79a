// Our packed linear layer against the tensor library's product plus bias and against torch, with
// token counts that end in a partial register block, panel counts that do not split evenly over
// the threads, and activation rows with a gap between them.
#include <gtest/gtest.h>

#include "ggml_ext/linear.h"
#include "kit/kit.h"

namespace {

struct Case {
  int64_t K, M, N;
  bool bias;
  int64_t row_gap;  // extra floats between activation rows
  const char* what;
};

TEST(GgmlExtLinear, MatchesStockOperationsAndTorch) {
  const Case cases[] = {
      {384, 384, 1500, true, 0, "whisper projection"},
      {40, 32, 32, false, 0, "one panel, fewest tokens, no bias"},
      {64, 96, 45, true, 0, "three panels; 45 tokens end in a block of three"},
      {48, 64, 33, true, 8, "activation rows with a gap"},
  };
  std::vector<std::string> paths;
  std::vector<std::vector<float>> ours;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vocrin_kit::ModelWriter w(uint32_t(c.K + c.N));
    w.set_str("kit.block", "ggml_ext.linear");
    w.add("in.w", {c.K, c.M}, 0.3f);
    w.add("in.xs", {c.K + c.row_gap, c.N}, 1.0f);
    if (c.bias) w.add("in.b", {c.M}, 0.5f);
    paths.push_back(vocrin_kit::temp_file("linear_" + std::to_string(paths.size()) + ".gguf"));
    ASSERT_TRUE(w.write(paths.back()));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(paths.back()));
    ggml_tensor* xs = m.tensor("in.xs");
    auto x_of = [&](ggml_context* ctx) { return ggml_view_2d(ctx, xs, c.K, c.N, xs->nb[1], 0); };
    ggml_tensor* b = c.bias ? m.tensor("in.b") : nullptr;
    const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      ggml_tensor* y = ggml_mul_mat(ctx, m.tensor("in.w"), x_of(ctx));
      return b != nullptr ? ggml_add(ctx, y, b) : y;
    });
    for (int threads : {1, 2, 3}) {
      const std::vector<float> got = vocrin_kit::compute(
          [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
            ggml_tensor* x = x_of(ctx);
            if (!vocrin::ggml_ext::linear_supported(x, m.tensor("in.w"), b)) return nullptr;
            return vocrin::ggml_ext::linear(ctx, x, m.tensor("in.w"), b);
          },
          {}, threads);
      ASSERT_FALSE(got.empty()) << "operands refused";
      EXPECT_TRUE(vocrin_kit::all_close(got, want, vocrin_kit::kF32Tolerance)) << threads << " threads";
      if (threads == 3) ours.push_back(got);
    }
    // The reference's activations: the gap-free rows of in.xs.
    std::vector<float> x(size_t(c.K * c.N));
    for (int64_t n = 0; n < c.N; ++n)
      ggml_backend_tensor_get(xs, x.data() + n * c.K, size_t(n) * xs->nb[1], size_t(c.K) * sizeof(float));
    w.add_values("in.x", {c.K, c.N}, x);
    ASSERT_TRUE(w.write(paths.back()));
  }
  ASSERT_TRUE(vocrin_kit::run_reference(paths));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(vocrin_kit::all_close(ours[i], vocrin_kit::read_reference(paths[i]), vocrin_kit::kF32Tolerance));
  }
}

TEST(GgmlExtLinear, RefusesOperandsItCannotTake) {
  ggml_init_params p{ggml_tensor_overhead() * 64, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 96);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 40);
  ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 96);
  EXPECT_TRUE(vocrin::ggml_ext::linear_supported(x, w, b));
  EXPECT_TRUE(vocrin::ggml_ext::linear_supported(x, w, nullptr));
  const struct {
    ggml_tensor *x, *w, *b;
    const char* what;
  } refused[] = {
      {x, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 96), b, "F16 weights"},
      {x, ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 96), b, "quantized weights"},
      {x, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 48), ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 48),
       "output rows not a multiple of 32"},
      {ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 31), w, b, "fewer than 32 tokens"},
      {x, w, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 95), "bias of the wrong length"},
      {ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 40, 2), w, b, "a batch of matrices"},
      {ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 40), w, b, "inner sizes differ"},
      {ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 40, 64)), w, b, "strided rows"},
  };
  for (const auto& r : refused) EXPECT_FALSE(vocrin::ggml_ext::linear_supported(r.x, r.w, r.b)) << r.what;
  ggml_free(ctx);
}

}  // namespace
