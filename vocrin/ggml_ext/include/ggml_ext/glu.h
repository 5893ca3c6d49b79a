#pragma once
// The gated linear unit of a convolution module over rows: each row of h holds the values and then
// their gates, y = h[0, C) * sigmoid(h[C, 2C)), in one pass (no copy of the gates, no separate
// sigmoid and product).
#include <ggml.h>

namespace vocrin::ggml_ext {

// True when glu_rows() takes h: F32 [2C, T, B] (C >= 1) with contiguous values in each row.
bool glu_rows_supported(const ggml_tensor* h);

// F32 [C, T, B]: y(c, t, b) = h(c, t, b) / (1 + e^-h(C + c, t, b)).
ggml_tensor* glu_rows(ggml_context* ctx, ggml_tensor* h);

}  // namespace vocrin::ggml_ext
