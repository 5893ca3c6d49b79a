// Our GLU against a * sigmoid(g) in double precision, over rows [a | g] of a three-dimensional
// product, gates across the whole range (huge magnitudes included), and the shapes it refuses.
#include <gtest/gtest.h>

#include <cmath>

#include "ggml_ext/glu.h"
#include "kit/kit.h"

namespace {

TEST(GgmlExtGlu, MatchesTheDoublePrecisionGate) {
  constexpr int64_t d = 48, T = 7, B = 2;
  std::vector<float> h(size_t(2 * d * T * B));
  for (size_t i = 0; i < h.size(); ++i) {
    // 37 shares no factor with 1001, so the 1344 inputs pass through all 1001 steps from -15 to 15
    // before any repeats; i = 1 gives -13.89.
    const float x = -15.0f + 30.0f * float((i * 37) % 1001) / 1000.0f;
    h[i] = x;
  }
  const float extremes[] = {0.0f, -0.0f, 88.0f, -88.0f, 100.0f, -100.0f, 1e4f, -1e4f, 3e38f, -3e38f};
  for (size_t j = 0; j < std::size(extremes); ++j) h[size_t(d) + j] = extremes[j];  // gates of the first row
  const std::string path = vocrin_kit::temp_file("glu.gguf");
  vocrin_kit::ModelWriter w;
  w.add_values("in.h", {2 * d, T, B}, h);
  ASSERT_TRUE(w.write(path));
  vocrin_kit::CpuModel m;
  ASSERT_TRUE(m.open(path));
  // Rows of 96 floats split into halves of 48, three whole vectors of 16.
  ASSERT_TRUE(vocrin::ggml_ext::glu_sigmoid_supported(m.tensor("in.h")));
  const std::vector<float> got = vocrin_kit::compute(
      [&](ggml_context* ctx, ggml_cgraph*) { return vocrin::ggml_ext::glu_sigmoid(ctx, m.tensor("in.h")); }, {}, 3);
  ASSERT_EQ(got.size(), size_t(d * T * B));
  for (int64_t r = 0; r < T * B; ++r)
    for (int64_t i = 0; i < d; ++i) {
      const double a = h[size_t(r * 2 * d + i)], g = h[size_t(r * 2 * d + d + i)];
      // In double precision a gate of -3e38 makes the exponential infinite and the quotient 0,
      // while 3e38 makes it 0 and leaves a itself.
      const double want = a / (1.0 + std::exp(-g));
      // The bound scales with a, not with the product, so a nearly closed gate is held to an
      // absolute error; the small constant keeps the bound above zero when a is 0.
      EXPECT_NEAR(got[size_t(r * d + i)], want, 1e-6 * std::abs(a) + 1e-30) << "row " << r << ", a " << a << ", g " << g;
    }
}

TEST(GgmlExtGlu, RefusesRowsItCannotTake) {
  // The context allocates no tensor data, so the check has to decide from type, shape and strides
  // alone.
  ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  EXPECT_TRUE(vocrin::ggml_ext::glu_sigmoid_supported(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 5)));
  EXPECT_FALSE(vocrin::ggml_ext::glu_sigmoid_supported(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 48, 5)))
      << "halves that are not whole vectors";
  EXPECT_FALSE(vocrin::ggml_ext::glu_sigmoid_supported(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 5))) << "F16";
  // The transposed tensor has the accepted 64 x 5 shape, but neighbouring values of a row lie 20
  // bytes apart.
  EXPECT_FALSE(vocrin::ggml_ext::glu_sigmoid_supported(ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 64))))
      << "strided rows";
  ggml_free(ctx);
}

}  // namespace
