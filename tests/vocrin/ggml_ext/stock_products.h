#pragma once
// The reference of the product kernels' tests: n stock products of one input, each with its bias,
// GELU and residual, laid side by side in each token's output row as one node of three products
// lays them. The weights are widened by the tensor library (an F32 product), or with `widen` false
// multiplied in their own type (the stock Q8_0 product quantises the activations too).
#include <algorithm>
#include <functional>
#include <vector>

#include "kit/kit.h"

namespace ggml_ext_test {

using Operand = std::function<ggml_tensor*(ggml_context*)>;

// x [K, N] and the residual [M, N] (null: none) are made in each graph's context.
inline std::vector<float> stock_products(ggml_tensor* const ws[3], ggml_tensor* const bs[3], int n, const Operand& x,
                                         const Operand& residual, bool gelu, int64_t M, int64_t N,
                                         bool widen = true) {
  std::vector<float> want(size_t(n * M * N));
  for (int i = 0; i < n; ++i) {
    const std::vector<float> one = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      ggml_tensor* y = ggml_mul_mat(ctx, widen ? ggml_cast(ctx, ws[i], GGML_TYPE_F32) : ws[i], x(ctx));
      if (bs[i] != nullptr) y = ggml_add(ctx, y, bs[i]);
      if (gelu) y = ggml_gelu_erf(ctx, y);
      return residual ? ggml_add(ctx, y, residual(ctx)) : y;
    });
    if (one.size() != size_t(M * N)) return {};
    for (int64_t t = 0; t < N; ++t)
      std::copy(one.begin() + t * M, one.begin() + (t + 1) * M, want.begin() + (t * n + i) * M);
  }
  return want;
}

}  // namespace ggml_ext_test
