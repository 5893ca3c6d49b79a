#pragma once
// The gated linear unit of the conformer's convolution module: a * sigmoid(g) for each row [a | g]
// of the pointwise product, in one vectorised pass (no copy of the gate half, no separate product).
#include <ggml.h>

namespace vocrin::ggml_ext {

// True when glu_sigmoid() takes h: F32 contiguous [2d, ...] with d a multiple of 16.
bool glu_sigmoid_supported(const ggml_tensor* h);

// F32 [d, ...]: y = a * sigmoid(g), a the first d values of each row of h and g the other d.
ggml_tensor* glu_sigmoid(ggml_context* ctx, ggml_tensor* h);

}  // namespace vocrin::ggml_ext
