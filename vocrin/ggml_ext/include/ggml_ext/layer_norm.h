#pragma once
// Layer normalisation with its scale and shift in one pass over each row (one node instead of
// three on the CPU back end).
#include <ggml.h>

namespace vocrin::ggml_ext {

// True when layer_norm() takes these operands: F32 x [E, ...] with contiguous rows, E a multiple
// of 16, and F32 contiguous w and b of E values each (b may be null: no shift).
bool layer_norm_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b);

// F32 [E, rows]: (x - mean) / sqrt(variance + eps) * w + b (or without b), row by row.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps);

}  // namespace vocrin::ggml_ext
