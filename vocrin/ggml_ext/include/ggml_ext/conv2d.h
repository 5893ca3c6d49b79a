#pragma once
// 3x3 convolutions of stride 2 with one pixel of zero padding, over channel-last images: x [C, A,
// B, N] holds the C channels of a pixel side by side, so the three pixels a patch reads along A
// are 3C contiguous values. A first layer of one input channel is a direct kernel; wider inputs
// are products of the packed linear layer over patches gathered a tile at a time (no whole
// im2col matrix).
#include <ggml.h>

namespace vocrin::ggml_ext {

// True when conv2d_k3s2_first() takes these operands: F32 x [A, B, 1, N] contiguous, F32 w
// [3, 3, 1, M] contiguous with M a multiple of 16, F32 b [M].
bool conv2d_k3s2_first_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b);

// GELU(b(m) + sum over i, j of w(i, j, 0, m) x(2a + i - 1, 2b + j - 1)) as the channel-last
// F32 [M, (A + 1) / 2, (B + 1) / 2, N].
ggml_tensor* conv2d_k3s2_first(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

// True when conv2d_k3s2() takes these operands: F32 x [C, A, B, N] contiguous, F32 w [3, 3, C, M]
// contiguous with M a multiple of 32, F32 b [M].
bool conv2d_k3s2_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b);

// GELU(b(m) + sum over c, i, j of w(i, j, c, m) x(c, 2a + i - 1, 2b + j - 1)) as the channel-last
// F32 [M, (A + 1) / 2, (B + 1) / 2, N].
ggml_tensor* conv2d_k3s2(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

}  // namespace vocrin::ggml_ext
