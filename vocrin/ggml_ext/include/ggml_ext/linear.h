#pragma once
// Dense F32 linear layer on the CPU back end, y = w x + b, for activations of many tokens: weight
// panels of 32 output rows are packed once per call and multiplied with 14 tokens at a time.
#include <ggml.h>

namespace vocrin::ggml_ext {

// True when linear() takes these operands: F32 contiguous w [K, M] with M a multiple of 32, F32
// x [K, N] with contiguous rows and N >= 32, b null or F32 [M].
bool linear_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b);

// F32 [M, N]: y(m, n) = sum_k w(k, m) x(k, n) + b(m).
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

}  // namespace vocrin::ggml_ext
