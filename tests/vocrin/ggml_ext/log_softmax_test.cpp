// Log-probabilities over rows against the double-precision formula: one part and two (the
// second starting mid-vector), widths ending in a partial vector, strided rows, three dimensions,
// a masked (-inf) entry and far-apart logits, at one and three threads.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml_ext/log_softmax.h"
#include "kit/kit.h"

namespace {

TEST(GgmlExtLogSoftmax, MatchesTheDoublePrecisionFormula) {
  const struct {
    // A and B are the number of values a row takes from the first and the second operand; gap is
    // how many stored floats of the first operand lie between the end of one row and the start of
    // the next. With B = 0 no second operand is passed.
    int64_t A, B, rows, depth, gap;
    const char* what;
  } cases[] = {
      {51865, 0, 1, 1, 0, "one long row"},
      {64, 31, 5, 1, 0, "two parts, the second a partial vector"},
      {20, 7, 3, 2, 0, "partial vectors, three dimensions"},
      {48, 0, 4, 1, 9, "rows with a gap after them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t W = c.A + c.gap, n = c.rows * c.depth;
    // in.b keeps one column when B is 0, so the file holds no zero-width tensor; the graph then
    // passes nullptr in its place.
    std::vector<float> a(size_t(W * n)), b(size_t(std::max<int64_t>(c.B, 1) * n));
    for (size_t i = 0; i < a.size(); ++i) a[i] = 9.0f * std::sin(0.37f * float(i)) - 2.0f;
    for (size_t i = 0; i < b.size(); ++i) b[i] = 7.0f * std::cos(0.29f * float(i));
    a[1] = -INFINITY;  // a masked entry
    if (n > 1) a[size_t(W) + 2] = 80.0f, a[size_t(W) + 3] = -80.0f;  // far apart: no overflow, no lost terms
    const std::string path = vocrin_kit::temp_file("log_softmax.gguf");
    vocrin_kit::ModelWriter w;
    w.add_values("in.a", {W, c.rows, c.depth}, a);
    w.add_values("in.b", {std::max<int64_t>(c.B, 1), c.rows, c.depth}, b);
    ASSERT_TRUE(w.write(path));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(path));
    for (int threads : {1, 3}) {
      const std::vector<float> got = vocrin_kit::compute(
          [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
            ggml_tensor* full = m.tensor("in.a");
            // The view is A wide but keeps the strides of the stored tensor: with A = 48 and gap =
            // 9 a row starts every 57 floats, and the kernel has to step over the 9 that follow
            // its values.
            ggml_tensor* av = ggml_view_3d(ctx, full, c.A, c.rows, c.depth, full->nb[1], full->nb[2], 0);
            ggml_tensor* bv = c.B > 0 ? m.tensor("in.b") : nullptr;
            if (!vocrin::ggml_ext::log_softmax_rows_supported(av, bv)) return nullptr;
            return vocrin::ggml_ext::log_softmax_rows(ctx, av, bv);
          },
          {}, threads);
      const int64_t V = c.A + c.B;
      ASSERT_EQ(got.size(), size_t(V * n)) << threads << " threads";
      for (int64_t r = 0; r < n; ++r) {
        std::vector<double> x;
        for (int64_t i = 0; i < c.A; ++i) x.push_back(a[size_t(r * W + i)]);
        for (int64_t i = 0; i < c.B; ++i) x.push_back(b[size_t(r * c.B + i)]);
        // Taking the largest value out first makes the largest exponent 0, so sum lies between 1
        // and V and its logarithm is finite. A masked entry adds exp(-inf) = 0.
        double mx = -INFINITY, sum = 0.0;
        for (double v : x) mx = std::max(mx, v);
        for (double v : x) sum += std::exp(v - mx);
        for (int64_t i = 0; i < V; ++i) {
          const double want = x[size_t(i)] - mx - std::log(sum);
          const float y = got[size_t(r * V + i)];
          // The difference of two infinities is NaN, so no tolerance applies to a masked entry;
          // its sign and infinity are checked instead.
          if (std::isinf(want)) {
            EXPECT_TRUE(std::isinf(y) && y < 0) << "row " << r << " value " << i;
            continue;
          }
          // The bound is absolute near zero and relative further out: at want = -160 it allows
          // 2e-6 * 161, about 3.2e-4.
          EXPECT_NEAR(y, want, 2e-6 * (1.0 + std::abs(want)))
              << "row " << r << " value " << i << ", threads " << threads;
        }
      }
    }
  }
}

TEST(GgmlExtLogSoftmax, RefusesRowsItCannotTake) {
  ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 3);
  EXPECT_TRUE(vocrin::ggml_ext::log_softmax_rows_supported(a, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 3)));
  EXPECT_FALSE(vocrin::ggml_ext::log_softmax_rows_supported(a, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 4)))
      << "rows differ";
  EXPECT_FALSE(vocrin::ggml_ext::log_softmax_rows_supported(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 3), nullptr))
      << "F16";
  // Transposing swaps the strides, so neighbours within a row lie 256 bytes apart (64 floats)
  // instead of 4.
  EXPECT_FALSE(vocrin::ggml_ext::log_softmax_rows_supported(ggml_transpose(ctx, a), nullptr)) << "strided values";
  ggml_free(ctx);
}

}  // namespace
