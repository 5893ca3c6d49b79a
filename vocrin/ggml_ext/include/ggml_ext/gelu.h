#pragma once
// GELU with the error function, x * (1 + erf(x / sqrt 2)) / 2, vectorised (absolute error of
// the erf below 3e-7).
#include <ggml.h>

namespace vocrin::ggml_ext {

// Same shape and type as x (F32, contiguous); other operands fall back to ggml_gelu_erf.
ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x);

}  // namespace vocrin::ggml_ext
