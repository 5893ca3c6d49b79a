#pragma once
// Log-probabilities over rows, x - max - log(sum e^(x - max)), in one node: one pass for the
// maximum, one for the sum, one for the output (no softmax tensor, no separate logarithm). A row
// may come in two parts (the leading values of one product and the rest of another), written
// side by side.
#include <ggml.h>

namespace vocrin::ggml_ext {

// True when log_softmax_rows() takes a (and b, when not null): F32 with contiguous rows, b of a's
// row count and shape beyond the first dimension.
bool log_softmax_rows_supported(const ggml_tensor* a, const ggml_tensor* b);

// F32 [a->ne[0] + b->ne[0], rest of a's shape]: the log-softmax of each row of a followed by the
// same row of b (of a alone when b is null).
ggml_tensor* log_softmax_rows(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b = nullptr);

}  // namespace vocrin::ggml_ext
