#pragma once
// 1-D convolution with a kernel of three taps and one frame of zero padding on each side, over
// frames stored as rows (x [C, T]): the rows t * stride - 1 .. t * stride + 1 lie side by side,
// so every output frame is one row of the packed linear layer: a contiguous 3C-value patch. No
// im2col copy and no transposes; only the patches that reach into the padding are copied.
#include <ggml.h>

#include "ggml_ext/linear.h"

namespace vocrin::ggml_ext {

// True when conv1d_k3() takes these operands: F32 x [C, T] contiguous, w [3, C, M] in F32 or F16
// with M a multiple of 32, b F32 [M], stride 1 or 2, and at least 32 output frames.
bool conv1d_k3_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int stride);

// F32 [M, (T - 1) / stride + 1]: y(m, t) = act(b(m) + sum over c, i of w(i, c, m) x(c, t * stride + i - 1)).
// A model's weights are packed once into a kept copy.
ggml_tensor* conv1d_k3(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride,
                       Activation act = Activation::none);

// The convolution without padding, for any kernel size k and stride 1 to 255: output frame t reads
// the frames t * stride .. t * stride + k - 1, which lie side by side as one kC-value patch.
// True when conv1d_unpadded() takes these operands: F32 x [C, T] contiguous, w [k, C, M] in F32 or
// F16 with M a multiple of 32, b null or F32 [M], and at least 32 output frames.
bool conv1d_unpadded_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int stride);

// F32 [M, (T - k) / stride + 1]: y(m, t) = act(b(m) + sum over c, i of w(i, c, m) x(c, t * stride + i)).
ggml_tensor* conv1d_unpadded(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride,
                             Activation act = Activation::none);

}  // namespace vocrin::ggml_ext
