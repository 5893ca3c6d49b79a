#pragma once
// Convolutions, channel scaling and the relative shift of the families' encoders, with the
// switches between their product and direct forms and sinusoidal positions. Dimensions are
// ne0-first.
#include <ggml.h>

#include <cstdint>
#include <vector>

namespace vocrin {


// VOCRIN_CONV_* style switches: true when `force` holds, else `def` unless `disable` holds.
bool env_override(const char* force, const char* disable, bool def);
// Pointwise convolutions as plain products: forced/disabled by VOCRIN_CONV_DIRECT_PW /
// VOCRIN_CONV_NO_DIRECT_PW, else on unless the backend name contains "Vulkan".
bool use_direct_pointwise_conv(const char* backend_name);
// Depthwise convolutions over channel-inner rows by the CPU kernel: on the CPU backend (or none)
// unless VOCRIN_NO_ROW_DW holds.
bool use_row_depthwise(const char* backend_name);

// Eval-mode batch norm as a per-channel affine map: scale = w / sqrt(var + 1e-5),
// shift = b - mean x scale, for n channels.
void fold_batch_norm(const float* w, const float* b, const float* mean, const float* var, int n, float* scale,
                     float* shift);

// Sinusoidal positions, N rows of D values (positions start at 1); zero when D < 4 or N < 1.
void sinusoidal_positions(std::vector<float>& out, int32_t D, int32_t N);

namespace graph {

// kernel [k, Cin, Cout], x [T, Cin, B] -> [T', Cout, B] (im2col and one product).
ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int pad, int dilation);
// ReLU(conv1d + b) over channel-inner rows, x [Cin, T] padded with `pad` zero frames on both sides
// -> [Cout, T'], by the CPU kernel (no im2col, no transposes); null when it does not take the
// operands (nothing is made then but the padding).
ggml_tensor* conv1d_rows_relu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* b, int stride,
                              int pad);
// Depthwise 2-D convolution, im2col form: kernel [KW, KH, 1, C], x [W, H, C, N] -> [W', H', C, N].
ggml_tensor* conv2d_dw(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0, int p1,
                       int d0, int d1);
// The same by the direct depthwise kernel (F32 kernel).
ggml_tensor* conv2d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0, int p1,
                        int d0, int d1);
// kernel [k, 1, C], x [T, C, B] -> [T', C, B].
ggml_tensor* conv1d_depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int pad,
                              int dilation);
// Depthwise convolution of channel-inner rows x [C, T, B] by w (k taps per channel, ne0 = k) with
// bias b, then scale[C] and shift[C] and SiLU where given: [C, T', B], frames outside the input
// zero. One pass of the CPU kernel where it takes the operands, else transposes around
// conv1d_depthwise.
ggml_tensor* depthwise_rows(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride, int left,
                            int right, ggml_tensor* scale = nullptr, ggml_tensor* shift = nullptr, bool silu = false);
// a * sigmoid(g) for the rows [a | g] of a pointwise product h [2d, T, ...] (the conformer's GLU):
// [d, T, ...] by our one-pass kernel where it takes h, else by the stock operations.
ggml_tensor* glu_rows(ggml_context* ctx, ggml_tensor* h);
// x [T, C, ...] * scale[C] + shift[C].
ggml_tensor* channel_scale_shift(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);
// Transformer-XL relative shift of s [L, R, N, M].
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* s);

}  // namespace graph

}  // namespace vocrin
