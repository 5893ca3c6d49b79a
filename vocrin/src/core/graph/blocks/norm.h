#pragma once
// Layer and RMS normalisation over ne0, and log-probabilities over it.
#include <ggml.h>

namespace vocrin::graph {

constexpr float kLayerNormEps = 1e-5f;

// norm(x, eps) * w (+ b); a null w skips the scale.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps = kLayerNormEps);

// x / sqrt(mean(x^2) + eps) * w; a null w skips the scale.
ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps);

// log(softmax(x)) over ne0, in one node of ours where it takes x.
ggml_tensor* log_softmax(ggml_context* ctx, ggml_tensor* x);

}  // namespace vocrin::graph
