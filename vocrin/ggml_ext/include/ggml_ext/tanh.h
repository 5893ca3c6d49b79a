#pragma once
// The hyperbolic tangent, vectorised (absolute error below 3e-7).
#include <ggml.h>

namespace vocrin::ggml_ext {

// Same shape and type as x (F32, contiguous); other operands fall back to ggml_tanh.
ggml_tensor* tanh_f32(ggml_context* ctx, ggml_tensor* x);

}  // namespace vocrin::ggml_ext
