// Our GELU against the tensor library's exact-erf GELU and torch, over the whole useful range,
// tiny and huge magnitudes, and a length that ends in a partial vector.
#include <gtest/gtest.h>

#include "ggml_ext/gelu.h"
#include "kit/kit.h"

namespace {

TEST(GgmlExtGelu, MatchesStockOperationAndTorch) {
  std::vector<float> xs;
  for (int i = 0; i <= 2400; ++i) xs.push_back(-12.0f + 0.01f * float(i));
  for (float x : {0.0f, 1e-8f, -1e-8f, 1e-3f, -1e-3f, 30.0f, -30.0f, 1e4f, -1e4f}) xs.push_back(x);
  ASSERT_NE(xs.size() % 16, 0u);
  const std::string path = vocrin_kit::temp_file("gelu.gguf");
  vocrin_kit::ModelWriter w;
  w.set_str("kit.block", "ggml_ext.gelu");
  w.add_values("in.x", {int64_t(xs.size())}, xs);
  ASSERT_TRUE(w.write(path));
  vocrin_kit::CpuModel m;
  ASSERT_TRUE(m.open(path));
  const std::vector<float> got = vocrin_kit::compute(
      [&](ggml_context* ctx, ggml_cgraph*) { return vocrin::ggml_ext::gelu_erf(ctx, m.tensor("in.x")); }, {}, 3);
  const std::vector<float> stock = vocrin_kit::compute(
      [&](ggml_context* ctx, ggml_cgraph*) { return ggml_gelu_erf(ctx, m.tensor("in.x")); });
  ASSERT_TRUE(vocrin_kit::run_reference({path}));
  const vocrin_kit::Tolerance tight{1e-6, 1e-5};
  EXPECT_TRUE(vocrin_kit::all_close(got, stock, tight));
  EXPECT_TRUE(vocrin_kit::all_close(got, vocrin_kit::read_reference(path), tight));
}

}  // namespace
