// Our tanh against the double-precision one: absolute error over the whole range, relative error
// near zero (where 1 - e^-2|x| would lose digits), either side of the switch to the polynomial,
// huge magnitudes, and a length that ends in a partial vector.
#include <gtest/gtest.h>

#include <cmath>

#include "ggml_ext/tanh.h"
#include "kit/kit.h"

namespace {

TEST(GgmlExtTanh, MatchesTheDoublePrecisionTanh) {
  std::vector<float> xs;
  for (int i = 0; i <= 2400; ++i) xs.push_back(-12.0f + 0.01f * float(i));
  for (float x : {0.0f, -0.0f, 1e-30f, 1e-8f, -1e-8f, 1e-3f, -1e-3f, 0.1249f, 0.125f, 0.1251f, -0.125f, 19.9f, 20.5f,
                  30.0f, -30.0f, 1e4f, -1e4f, 3e38f, -3e38f})
    xs.push_back(x);
  ASSERT_NE(xs.size() % 16, 0u);
  const std::string path = vocrin_kit::temp_file("tanh.gguf");
  vocrin_kit::ModelWriter w;
  w.add_values("in.x", {int64_t(xs.size())}, xs);
  ASSERT_TRUE(w.write(path));
  vocrin_kit::CpuModel m;
  ASSERT_TRUE(m.open(path));
  const std::vector<float> got = vocrin_kit::compute(
      [&](ggml_context* ctx, ggml_cgraph*) { return vocrin::ggml_ext::tanh_f32(ctx, m.tensor("in.x")); }, {}, 3);
  ASSERT_EQ(got.size(), xs.size());
  for (size_t i = 0; i < xs.size(); ++i) {
    const double want = std::tanh(double(xs[i]));
    const double err = std::abs(double(got[i]) - want);
    EXPECT_LE(err, 3e-7) << "x = " << xs[i] << ": " << got[i] << " against " << want;
    if (std::abs(xs[i]) < 1.0f) EXPECT_LE(err, 1e-6 * std::abs(want)) << "x = " << xs[i] << ": relative";
    EXPECT_EQ(std::signbit(got[i]), std::signbit(xs[i])) << "x = " << xs[i];
  }
}

}  // namespace
