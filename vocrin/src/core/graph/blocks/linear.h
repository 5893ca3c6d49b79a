#pragma once
// Linear layers: w x (+ b) with F32 accumulation for F16 weights.
#include <ggml.h>

namespace vocrin::graph {

// The stock matrix product.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// Our fused CPU kernel where it takes the shapes and types, else `linear`.
ggml_tensor* fused_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

// x + y; computed by y's own product when y is our fused linear node (then y is returned).
ggml_tensor* add_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y);

// Which of the two a block uses for its projections.
using LinearFn = ggml_tensor* (*)(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

// The product for activations of B utterances: the fused kernel takes one utterance's rows, a
// batch keeps the stock product.
inline LinearFn utterance_linear(int64_t B) { return B == 1 ? fused_linear : linear; }

}  // namespace vocrin::graph
