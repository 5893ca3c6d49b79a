/*
 * Adds the convolution, gating and relative-shift nodes of speech encoders to a ggml graph; these
 * nodes compute nothing until the graph runs. The row functions first ask the ggml_ext kernels
 * whether they take the operands: depthwise_rows and glu_rows fall back to stock operations, while
 * conv1d_rows_relu returns null and leaves the fallback to its caller. Layout decides which
 * function fits, since conv1d and conv1d_depthwise want time innermost and the row forms want
 * channels innermost. Outside the graph, fold_batch_norm and sinusoidal_positions fill plain float
 * arrays, and environment flags choose between forms.
 */
#include "core/graph/blocks/conv.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/backend_select.h"
#include "core/logging.h"
#include "ggml_ext/conv.h"
#include "ggml_ext/depthwise.h"
#include "ggml_ext/glu.h"

namespace vocrin {

bool env_override(const char* force, const char* disable, bool def) {
  if (env_flag(force)) return true;
  return def && !env_flag(disable);
}

bool use_direct_pointwise_conv(const char* backend_name) {
  // The forcing flag is read first, so it wins when both are set. A null backend name counts as
  // one that takes the direct form.
  if (env_flag("VOCRIN_CONV_DIRECT_PW")) return true;
  if (env_flag("VOCRIN_CONV_NO_DIRECT_PW")) return false;
  return backend_name == nullptr || std::strstr(backend_name, "Vulkan") == nullptr;
}

bool use_row_depthwise(const char* backend_name) {
  if (env_flag("VOCRIN_NO_ROW_DW")) return false;
  return backend_name == nullptr || std::strncmp(backend_name, "CPU", 3) == 0;
}

void sinusoidal_positions(std::vector<float>& out, int32_t D, int32_t N) {
  out.assign(static_cast<size_t>(N > 0 ? N : 0) * static_cast<size_t>(D > 0 ? D : 0), 0.0f);
  // The exponent below divides by h - 1, which is 0 for D = 2 or 3, so such sizes keep the zero
  // fill.
  if (D < 4 || N < 1) return;
  const int32_t h = D / 2;
  std::vector<double> inv_freq(static_cast<size_t>(h));
  // Frequencies fall geometrically from 1 to 1/10000: D = 4 gives h = 2 and the values 1 and
  // 0.0001.
  for (int32_t i = 0; i < h; ++i) inv_freq[i] = std::exp(-std::log(10000.0) * i / (h - 1));
  for (int32_t r = 0; r < N; ++r) {
    const double t = r + 1;
    for (int32_t i = 0; i < h; ++i) {
      out[static_cast<size_t>(r) * D + i] = static_cast<float>(std::sin(t * inv_freq[i]));
      // Sines take the first h columns and cosines the next h, without interleaving; for an odd D
      // the last column stays 0.
      out[static_cast<size_t>(r) * D + h + i] = static_cast<float>(std::cos(t * inv_freq[i]));
    }
  }
}

void fold_batch_norm(const float* w, const float* b, const float* mean, const float* var, int n, float* scale,
                     float* shift) {
  for (int c = 0; c < n; ++c) {
    // The scale comes first because the shift reads it. With w = 2, b = 1, mean = 3 and var = 4,
    // scale is about 1 and shift about -2, which equals (x - 3) / 2 * 2 + 1.
    scale[c] = w[c] / std::sqrt(var[c] + 1e-5f);
    shift[c] = b[c] - mean[c] * scale[c];
  }
}

namespace graph {

ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int pad, int dilation) {
  ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, pad, 0, dilation, 0, false, kernel->type);
  // cols [k*Cin, T', B]; the kernel as [k*Cin, Cout]
  ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
  const int64_t t_out = cols->ne[1], batch = cols->ne[2];
  ggml_tensor* y;
  if (batch == 1) {
    // With the columns as first operand the product comes out time-innermost and needs no
    // transpose. ggml broadcasts only the second operand's batch, so this order works for a single
    // batch alone.
    y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], t_out), k2);  // [T', Cout]
    if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return ggml_reshape_3d(ctx, y, t_out, kernel->ne[2], 1);
  }
  y = ggml_mul_mat(ctx, k2, cols);  // [Cout, T', B]
  if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

ggml_tensor* conv1d_rows_relu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* b, int stride,
                              int pad) {
  // Padding comes before the support check because the kernel itself adds none and must be asked
  // about the padded length.
  if (pad > 0) x = ggml_pad_ext(ctx, x, 0, 0, pad, pad, 0, 0, 0, 0);
  if (!vocrin::ggml_ext::conv1d_unpadded_supported(x, kernel, b, stride)) return nullptr;
  return vocrin::ggml_ext::conv1d_unpadded(ctx, x, kernel, b, stride, vocrin::ggml_ext::Activation::relu);
}

ggml_tensor* conv2d_dw(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0, int p1,
                       int d0, int d1) {
  const int64_t C = kernel->ne[2] * kernel->ne[3];
  ggml_tensor* k4 = ggml_reshape_4d(ctx, kernel, kernel->ne[0], kernel->ne[1], 1, C);
  // Folding channels into the batch makes each channel a one-channel image, so im2col does not mix
  // channels.
  ggml_tensor* x4 = ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, x->ne[2] * x->ne[3]);
  ggml_tensor* cols = ggml_im2col(ctx, k4, x4, s0, s1, p0, p1, d0, d1, true, kernel->type);  // [KW*KH, W', H', C*N]
  const int64_t w_out = cols->ne[1], h_out = cols->ne[2];
  ggml_tensor* c4 = ggml_reshape_4d(ctx, cols, cols->ne[0], w_out * h_out, x->ne[2], x->ne[3]);
  // One flattened kernel per channel sits in ne2, where it pairs with the same channel of c4 and
  // broadcasts over the N images.
  ggml_tensor* kk = ggml_reshape_4d(ctx, k4, kernel->ne[0] * kernel->ne[1], 1, C, 1);
  ggml_tensor* y = ggml_mul_mat(ctx, kk, c4);  // [1, W'*H', C, N]
  if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return ggml_reshape_4d(ctx, y, w_out, h_out, x->ne[2], x->ne[3]);
}

ggml_tensor* conv2d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0, int p1,
                        int d0, int d1) {
  if (kernel->type != GGML_TYPE_F32) kernel = ggml_cast(ctx, kernel, GGML_TYPE_F32);
  return ggml_conv_2d_dw_direct(ctx, kernel, x, s0, s1, p0, p1, d0, d1);
}

ggml_tensor* conv1d_depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int pad,
                              int dilation) {
  const int64_t T = x->ne[0], C = x->ne[1], B = x->ne[2];
  const int64_t k = kernel->ne[0];
  if (B <= 1) {
    // Channels become the batch here too, which leaves no room for a real batch; larger batches
    // take the direct 2-D form below, as images of height 1 with an F32 kernel.
    ggml_tensor* xv = ggml_reshape_3d(ctx, x, T, 1, C);
    ggml_tensor* kv = ggml_reshape_3d(ctx, kernel, k, 1, C);
    ggml_tensor* cols = ggml_im2col(ctx, kv, xv, stride, 0, pad, 0, dilation, 0, false, kernel->type);  // [k, T', C]
    ggml_tensor* y = ggml_mul_mat(ctx, cols, kv);  // [T', 1, C]
    if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    return ggml_reshape_3d(ctx, y, y->ne[0], C, 1);
  }
  if (kernel->type != GGML_TYPE_F32) kernel = ggml_cast(ctx, kernel, GGML_TYPE_F32);
  ggml_tensor* k4 = ggml_reshape_4d(ctx, kernel, k, 1, 1, C);
  ggml_tensor* x4 = ggml_reshape_4d(ctx, x, T, 1, C, B);
  ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, k4, x4, stride, 1, pad, 0, dilation, 1);
  return ggml_reshape_3d(ctx, y, y->ne[0], C, B);
}

ggml_tensor* depthwise_rows(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride, int left,
                            int right, ggml_tensor* scale, ggml_tensor* shift, bool silu) {
  const vocrin::ggml_ext::DepthwiseEpilogue epi{scale, shift, silu};
  // Our kernel reads rows where they lie (a view of some channels of wider rows too); other
  // layouts are copied first.
  bool ours = vocrin::ggml_ext::depthwise_conv1d_supported(x, w, b, stride, left, right, epi);
  if (!ours && !ggml_is_contiguous(x)) {
    x = ggml_cont(ctx, x);
    ours = vocrin::ggml_ext::depthwise_conv1d_supported(x, w, b, stride, left, right, epi);
  }
  if (ours) return vocrin::ggml_ext::depthwise_conv1d(ctx, x, w, b, stride, left, right, epi);
  const int64_t C = x->ne[0], k = w->ne[0];
  // The reshape needs contiguous rows, which the copy above has ensured by now.
  ggml_tensor* y = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_3d(ctx, x, C, x->ne[1], x->ne[2] * x->ne[3])));
  int pad = left;
  // conv1d_depthwise pads both sides alike, so unequal sides, such as 8 left and 0 right for a
  // causal kernel of 9, are padded explicitly and the convolution then adds none.
  if (left != right) {
    y = ggml_pad_ext(ctx, y, left, right, 0, 0, 0, 0, 0, 0);
    pad = 0;
  }
  y = conv1d_depthwise(ctx, ggml_reshape_3d(ctx, w, k, 1, C), y, stride, pad, 1);  // [T', C, B]
  if (b != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, C));
  // The order matters: scale and shift are a folded batch norm over the biased output, and the
  // activation follows the norm.
  if (scale != nullptr) y = ggml_mul(ctx, y, ggml_reshape_2d(ctx, scale, 1, C));
  if (shift != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, shift, 1, C));
  if (silu) y = ggml_silu(ctx, y);
  return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

ggml_tensor* glu_rows(ggml_context* ctx, ggml_tensor* h) {
  if (vocrin::ggml_ext::glu_rows_supported(h)) return vocrin::ggml_ext::glu_rows(ctx, h);
  const int64_t d = h->ne[0] / 2;
  ggml_tensor* a = ggml_view_3d(ctx, h, d, h->ne[1], h->ne[2], h->nb[1], h->nb[2], 0);
  // Both views keep the full row stride, so each row steps over the other half; the copies below
  // close these gaps.
  ggml_tensor* g = ggml_view_3d(ctx, h, d, h->ne[1], h->ne[2], h->nb[1], h->nb[2], size_t(d) * h->nb[0]);
  return ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));
}

ggml_tensor* channel_scale_shift(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
  const int64_t C = x->ne[1];
  ggml_tensor* y = ggml_mul(ctx, x, ggml_reshape_4d(ctx, scale, 1, C, 1, 1));
  return ggml_add(ctx, y, ggml_reshape_4d(ctx, shift, 1, C, 1, 1));
}

ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* s) {
  const int64_t L = s->ne[0], R = s->ne[1], N = s->ne[2], M = s->ne[3];
  // A leading zero per row, a reinterpretation as rows of R and the loss of the first R values
  // move row q left by R - 1 - q. For L = 3, R = 2 the rows [a0 a1 a2], [b0 b1 b2] become [a1 a2
  // 0], [b0 b1 b2]. Columns past a row's own end hold the zero and then values of the next row, so
  // callers should read only the leading ones.
  ggml_tensor* zero = ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, R, N, M), 0.0f);
  ggml_tensor* padded = ggml_concat(ctx, zero, s, 0);  // [L + 1, R, N, M]
  ggml_tensor* as_rows = ggml_reshape_4d(ctx, padded, R, L + 1, N, M);
  ggml_tensor* dropped = ggml_view_4d(ctx, as_rows, R, L, N, M, as_rows->nb[1], as_rows->nb[2], as_rows->nb[3],
                                      as_rows->nb[1]);
  return ggml_reshape_4d(ctx, ggml_cont(ctx, dropped), L, R, N, M);
}

}  // namespace graph
}  // namespace vocrin
