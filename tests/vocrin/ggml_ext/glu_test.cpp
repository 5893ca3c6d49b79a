// The gated linear unit over rows against the double-precision formula: widths that end in a
// partial vector, rows with a gap after them, two batches, gates far out on both sides (no NaN or
// infinity from e^-x), at one and three threads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ggml_ext/glu.h"
#include "kit/kit.h"

namespace {

TEST(GgmlExtGlu, MatchesTheDoublePrecisionFormula) {
  const struct {
    int64_t C, T, B, gap;
    const char* what;
  } cases[] = {
      {512, 9, 1, 0, "whole vectors"},
      {20, 5, 2, 0, "a partial vector, two batches"},
      {48, 7, 1, 6, "rows with a gap after them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t W = 2 * c.C + c.gap;
    std::vector<float> h(size_t(W * c.T * c.B));
    for (size_t i = 0; i < h.size(); ++i) h[i] = 6.0f * std::sin(0.37f * float(i)) + 0.5f;
    // Gates far out: e^-x past the float range either way.
    h[size_t(c.C)] = 120.0f, h[size_t(c.C + 1)] = -120.0f, h[size_t(W + c.C)] = 3e4f, h[size_t(W + c.C + 1)] = -3e4f;
    const std::string path = vocrin_kit::temp_file("glu.gguf");
    vocrin_kit::ModelWriter w;
    w.add_values("in.h", {W, c.T, c.B}, h);
    ASSERT_TRUE(w.write(path));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(path));
    for (int threads : {1, 3}) {
      const std::vector<float> got = vocrin_kit::compute(
          [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
            ggml_tensor* full = m.tensor("in.h");
            ggml_tensor* v = ggml_view_3d(ctx, full, 2 * c.C, c.T, c.B, full->nb[1], full->nb[2], 0);
            if (!vocrin::ggml_ext::glu_rows_supported(v)) return nullptr;
            return vocrin::ggml_ext::glu_rows(ctx, v);
          },
          {}, threads);
      ASSERT_EQ(got.size(), size_t(c.C * c.T * c.B)) << threads << " threads";
      for (int64_t r = 0; r < c.T * c.B; ++r)
        for (int64_t ch = 0; ch < c.C; ++ch) {
          const double a = h[size_t(r * W + ch)], g = h[size_t(r * W + c.C + ch)];
          const double want = a / (1.0 + std::exp(-g));
          const float y = got[size_t(r * c.C + ch)];
          ASSERT_TRUE(std::isfinite(y)) << "row " << r << " channel " << ch;
          EXPECT_NEAR(y, want, 1e-6 * (1.0 + std::abs(want))) << "row " << r << " channel " << ch << ", gate " << g;
        }
    }
  }
}

TEST(GgmlExtGlu, RefusesRowsItCannotTake) {
  ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  EXPECT_TRUE(vocrin::ggml_ext::glu_rows_supported(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 3)));
  EXPECT_FALSE(vocrin::ggml_ext::glu_rows_supported(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 63, 3))) << "odd width";
  EXPECT_FALSE(vocrin::ggml_ext::glu_rows_supported(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 3))) << "F16";
  EXPECT_FALSE(vocrin::ggml_ext::glu_rows_supported(ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 64))))
      << "strided values";
  ggml_free(ctx);
}

}  // namespace
