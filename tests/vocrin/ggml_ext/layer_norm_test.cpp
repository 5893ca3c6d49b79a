// Our layer normalisation against the tensor library's norm, scale and shift and against torch,
// on rows far from zero mean (where a one-pass variance loses its digits), on strided rows and on
// a single row.
#include <gtest/gtest.h>

#include "ggml_ext/layer_norm.h"
#include "kit/kit.h"

namespace {

struct Case {
  int64_t E, rows;
  float offset;     // added to every input value
  int64_t row_gap;  // extra floats between rows
  const char* what;
  bool shift = true;  // false: no shift tensor (the reference takes a zero one)
};

TEST(GgmlExtLayerNorm, MatchesStockOperationsAndTorch) {
  const Case cases[] = {
      {384, 1500, 0.0f, 0, "whisper rows"},
      {64, 40, 3000.0f, 0, "rows around 3000"},
      {32, 9, 0.0f, 16, "rows with a gap"},
      {16, 1, 0.0f, 0, "one row of one vector"},
      {48, 33, 0.0f, 16, "rows with a gap, no shift", false},
  };
  // Both lists grow once per case, in the order of the cases, so one index later finds a case, its
  // file and its result.
  std::vector<std::string> paths;
  std::vector<std::vector<float>> ours;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vocrin_kit::ModelWriter w(uint32_t(c.E + c.rows));
    w.set_str("kit.block", "ggml_ext.layer_norm");
    w.set_f32("cfg.offset", c.offset);
    w.add("in.xs", {c.E + c.row_gap, c.rows}, 1.0f);
    w.add("in.w", {c.E}, 1.0f);
    w.add("in.b", {c.E}, c.shift ? 0.5f : 0.0f);
    // Each case needs a file name of its own, because the reference reads them all after the loop.
    paths.push_back(vocrin_kit::temp_file("layer_norm_" + std::to_string(paths.size()) + ".gguf"));
    ASSERT_TRUE(w.write(paths.back()));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(paths.back()));
    ggml_tensor *xs = m.tensor("in.xs"), *g = m.tensor("in.w"), *b = c.shift ? m.tensor("in.b") : nullptr;
    auto x_of = [&](ggml_context* ctx) {
      // The view keeps the stride of the stored rows: in the 32-wide case with a gap of 16, rows
      // start 192 bytes apart and 128 bytes of each are used.
      ggml_tensor* v = ggml_view_2d(ctx, xs, c.E, c.rows, xs->nb[1], 0);
      // The offset is added inside the graph, and its result is a new tensor with contiguous rows,
      // so a case with both an offset and a gap would no longer test strided input.
      return c.offset != 0.0f ? ggml_scale_bias(ctx, v, 1.0f, c.offset) : v;
    };
    const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      // The epsilon has to equal the one given to our operation below, or the two results would
      // differ by design.
      ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x_of(ctx), 1e-5f), g);
      return b != nullptr ? ggml_add(ctx, y, b) : y;
    });
    const std::vector<float> got = vocrin_kit::compute(
        [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
          ggml_tensor* x = x_of(ctx);
          // A refusal gives a null node, which shows up as an empty result and fails the assertion
          // after the run.
          if (!vocrin::ggml_ext::layer_norm_supported(x, g, b)) return nullptr;
          return vocrin::ggml_ext::layer_norm(ctx, x, g, b, 1e-5f);
        },
        {}, 3);
    ASSERT_FALSE(got.empty()) << "operands refused";
    EXPECT_TRUE(vocrin_kit::all_close(got, want, vocrin_kit::kF32Tolerance));
    ours.push_back(got);
    std::vector<float> x(size_t(c.E * c.rows));  // the reference reads the gap-free rows
    // Row r is read at its strided byte offset and stored at r * E floats: with E = 32 and a gap
    // of 16, row 1 goes from byte 192 to float 32.
    for (int64_t r = 0; r < c.rows; ++r)
      ggml_backend_tensor_get(xs, x.data() + r * c.E, size_t(r) * xs->nb[1], size_t(c.E) * sizeof(float));
    // The file is written a second time, now with the packed rows. They are stored without the
    // offset, which the file carries separately as cfg.offset.
    w.add_values("in.x", {c.E, c.rows}, x);
    ASSERT_TRUE(w.write(paths.back()));
  }
  ASSERT_TRUE(vocrin_kit::run_reference(paths));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(vocrin_kit::all_close(ours[i], vocrin_kit::read_reference(paths[i]), vocrin_kit::kF32Tolerance));
  }
}

TEST(GgmlExtLayerNorm, RefusesOperandsItCannotTake) {
  ggml_init_params p{ggml_tensor_overhead() * 16, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 5);
  ggml_tensor* v = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 32);
  EXPECT_TRUE(vocrin::ggml_ext::layer_norm_supported(x, v, v));
  // Scale and shift are 24 long as well, so the width is the sole reason to refuse.
  EXPECT_FALSE(vocrin::ggml_ext::layer_norm_supported(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 24, 5),
                                                      ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 24),
                                                      ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 24)))
      << "width not a multiple of 16";
  // Only the shift may be null; the case without one above relies on that.
  EXPECT_FALSE(vocrin::ggml_ext::layer_norm_supported(x, nullptr, v)) << "no scale";
  EXPECT_FALSE(vocrin::ggml_ext::layer_norm_supported(x, v, ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 32))) << "F16 shift";
  // The shape equals that of x, and only the 20-byte step between the values of a row differs.
  EXPECT_FALSE(vocrin::ggml_ext::layer_norm_supported(ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 32)), v, v))
      << "strided values";
  ggml_free(ctx);
}

}  // namespace
