#pragma once
// Depthwise 1-D convolution over frames stored as rows (x [C, T, B], channels innermost): each
// output frame is k rows of the input weighted channel by channel, summed in registers. No im2col
// copy and no transposes; the zero padding is never built. A per-channel scale and shift (a folded
// batch norm) and SiLU can follow in the same pass.
#include <ggml.h>

namespace vocrin::ggml_ext {

struct DepthwiseEpilogue {
  ggml_tensor* scale = nullptr;  // F32 [C] or null
  ggml_tensor* shift = nullptr;  // F32 [C] or null
  bool silu = false;
};

// True when depthwise_conv1d() takes these operands: F32 x [C, T, B] of contiguous rows (the rows
// may lie apart, as in a view of some channels of wider rows); w of k x C values
// (k taps per channel, ne0 = k) in F32 or F16; b, scale and shift null or F32 with C values; stride
// 1 to 15, paddings 0 to 255 and at least one output frame.
bool depthwise_conv1d_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int stride,
                                int left, int right, const DepthwiseEpilogue& epi = {});

// F32 [C, T', B], T' = (T + left + right - k) / stride + 1:
// y(c, t) = act(scale(c) * (b(c) + sum over i of w(i, c) x(c, t * stride + i - left)) + shift(c)),
// frames outside [0, T) reading as zero.
ggml_tensor* depthwise_conv1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride,
                              int left, int right, const DepthwiseEpilogue& epi = {});

// True when depthwise_conv2d() takes these operands: F32 x [W, H, C, N] contiguous; w of KW x KH
// x C values (ne0 = KW, ne1 = KH, one kernel per channel) in F32 or F16, KW and KH 1 to 255; b null
// or F32 with C values; strides 1 to 15, paddings 0 to 255 and at least one output row and column.
bool depthwise_conv2d_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int s0, int s1,
                                int p0, int p1);

// F32 [W', H', C, N], W' = (W + 2 p0 - KW) / s0 + 1, H' = (H + 2 p1 - KH) / s1 + 1:
// y(i, j, c, n) = b(c) + sum over u, v of w(u, v, c) x(i s0 + u - p0, j s1 + v - p1, c, n), samples
// outside the input reading as zero. One pass per output row; no im2col copy.
ggml_tensor* depthwise_conv2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0, int s1,
                              int p0, int p1);

// The same over channel-inner rows: x [Cin, W, H, N] with Cin = C (depthwise) or 1 (one input
// channel under each of the C filters), w [KW, KH, 1, C] in F32 or F16, b null or F32 [C]; ReLU
// after the bias when `relu`. True when depthwise_conv2d_rows() takes them (limits as above).
bool depthwise_conv2d_rows_supported(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int s0, int s1,
                                     int p0, int p1);

// F32 [C, W', H', N]: y(c, i, j, n) = act(b(c) + sum over u, v of w(u, v, c) x(c or 0, i s0 + u - p0,
// j s1 + v - p1, n)).
ggml_tensor* depthwise_conv2d_rows(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0, int s1,
                                   int p0, int p1, bool relu = false);

}  // namespace vocrin::ggml_ext
