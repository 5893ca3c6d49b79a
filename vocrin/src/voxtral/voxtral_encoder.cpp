// The Voxtral audio encoder over fixed windows and the adapter that stacks frames into audio
// tokens; one window at a time or all windows of a batch in one graph.
#include <cmath>

#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/feed_forward.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "ggml_ext/conv.h"
#include "ggml_ext/linear.h"
#include "core/logging.h"
#include "voxtral/voxtral.h"

namespace vocrin::voxtral {
namespace {

// The encoder's products: our packed kernel (its GELU and residual fused) where it pays here.
graph::LinearFn product() { return graph::packed_product_pays() ? graph::fused_linear : graph::chosen_linear; }

// q, k and v of rows h [d, T * N] as [hd, T, H, N] views: one node of the three products where our
// kernel takes them.
void project_qkv(ggml_context* ctx, ggml_tensor* h, const audio_encoder::BlockWeights& b, int64_t H, int64_t T, ggml_tensor* out[3]) {
  const int64_t d = h->ne[0], hd = d / H, N = h->ne[1] / T;
  ggml_tensor* const ws[3] = {b.q_w, b.k_w, b.v_w};
  ggml_tensor* const bs[3] = {b.q_b, nullptr, b.v_b};
  ggml_tensor* qkv = product() == graph::fused_linear ? ggml_ext::linear3(ctx, h, ws, bs) : nullptr;
  for (int i = 0; i < 3; ++i) {
    ggml_tensor* y = qkv;
    size_t at = size_t(i) * size_t(d) * sizeof(float);
    if (y == nullptr) {
      y = product()(ctx, h, ws[i], bs[i]);
      at = 0;
    }
    out[i] = ggml_permute(ctx, ggml_view_4d(ctx, y, hd, H, T, N, hd * sizeof(float), y->nb[1], y->nb[1] * T, at), 0,
                          2, 1, 3);
  }
}

// x [d, T, N] through the encoder blocks (no mask: a window sees all of itself), as rows.
ggml_tensor* encoder_blocks(ggml_context* ctx, ggml_tensor* x, const Tensors& w, const Hparams& hp, bool flash) {
  const int64_t d = hp.enc.d_model, H = hp.enc.n_heads, T = x->ne[1], N = x->ne[2];
  graph::AttentionOptions o;
  o.n_heads = H;
  o.flash = flash;
  x = ggml_reshape_2d(ctx, x, d, T * N);
  for (const audio_encoder::BlockWeights& b : w.enc_blocks) {
    ggml_tensor* qkv[3];
    project_qkv(ctx, graph::layer_norm(ctx, x, b.attn_norm_w, b.attn_norm_b), b, H, T, qkv);
    ggml_tensor* att = graph::attend(ctx, qkv[0], qkv[1], qkv[2], nullptr, o);  // [d, T * N]
    x = graph::add_residual(ctx, x, product()(ctx, att, b.out_w, b.out_b));
    graph::FeedForwardWeights f{b.ffn_norm_w, b.ffn_norm_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b};
    x = graph::add_residual(ctx, x, graph::feed_forward(ctx, x, f, graph::Activation::gelu_erf, product()));
  }
  return graph::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);  // [d, T * N]
}

// The two convolutions with their GELU over mel [mels, T, N]: [d, T / 2, N].
ggml_tensor* conv_front(ggml_context* ctx, ggml_tensor* mel, const Tensors& w, const Hparams& hp) {
  const int64_t d = hp.enc.d_model, N = mel->ne[2];
  if (N == 1 && ggml_ext::conv1d_k3_supported(ggml_reshape_2d(ctx, mel, mel->ne[0], mel->ne[1]), w.conv0_w,
                                               w.conv0_b, 1)) {
    // Frames as rows, channels first: each output frame one patch of the packed product.
    ggml_tensor* x = ggml_ext::conv1d_k3(ctx, ggml_reshape_2d(ctx, mel, mel->ne[0], mel->ne[1]), w.conv0_w, w.conv0_b,
                                         1, ggml_ext::Activation::gelu_erf);
    if (ggml_ext::conv1d_k3_supported(x, w.conv1_w, w.conv1_b, 2)) {
      x = ggml_ext::conv1d_k3(ctx, x, w.conv1_w, w.conv1_b, 2, ggml_ext::Activation::gelu_erf);
      return ggml_reshape_3d(ctx, x, d, x->ne[1], 1);
    }
  }
  ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [T, mels, N]
  x = graph::conv1d(ctx, w.conv0_w, x, 1, 1, 1);
  x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv0_b, 1, d, 1)));
  x = graph::conv1d(ctx, w.conv1_w, x, 2, 1, 1);
  x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv1_b, 1, d, 1)));  // [T / 2, d, N]
  return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));                            // [d, T / 2, N]
}

// mel [mels, T, N] -> audio tokens [h, Q, N].
ggml_tensor* encode(ggml_context* ctx, ggml_tensor* mel, const Tensors& w, const Hparams& hp, bool flash) {
  const int64_t d = hp.enc.d_model, N = mel->ne[2];
  ggml_tensor* x = ggml_add(ctx, conv_front(ctx, mel, w, hp), w.pos_emb);
  const int64_t T = x->ne[1];
  x = encoder_blocks(ctx, x, w, hp, flash);
  // One audio token is `downsample` consecutive frames side by side.
  const int64_t ds = hp.proj.downsample, Q = T / ds;
  x = ggml_reshape_2d(ctx, x, d * ds, Q * N);
  graph::FeedForwardWeights f{nullptr, nullptr, w.proj1, nullptr, w.proj2, nullptr};
  x = graph::feed_forward(ctx, x, f, graph::Activation::gelu_erf, product());
  return ggml_reshape_3d(ctx, x, x->ne[0], Q, N);
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const Tensors& w, const Hparams& hp, int32_t T, bool flash) {
  EncoderGraph g;
  if (T < 1 || T % 2 != 0) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", T);
    return g;
  }
  if (T / 2 != hp.enc.max_source_positions) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
               T / 2, hp.enc.max_source_positions, 2 * hp.enc.max_source_positions);
    return g;
  }
  g.mel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.enc.num_mel_bins, T, 1);
  ggml_set_name(g.mel, "enc.mel.in");
  ggml_set_input(g.mel);
  g.out = encode(ctx, g.mel, w, hp, flash);
  g.out = ggml_reshape_2d(ctx, g.out, g.out->ne[0], g.out->ne[1]);
  ggml_set_name(g.out, "proj.out");
  ggml_set_output(g.out);
  g.graph = graph::new_graph(ctx, 8192, "voxtral encoder");
  if (g.graph != nullptr) ggml_build_forward_expand(g.graph, g.out);
  return g;
}

EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Tensors& w, const Hparams& hp, int32_t T,
                                         int32_t N, bool flash) {
  EncoderGraph g;
  if (T < 1 || T % 2 != 0 || N < 1 || !flash) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
               T, N, int(flash));
    return g;
  }
  if (T / 2 != hp.enc.max_source_positions) {
    log_printf(VOCRIN_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", T / 2,
               hp.enc.max_source_positions);
    return g;
  }
  g.mel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.enc.num_mel_bins, T, N);
  ggml_set_name(g.mel, "enc.mel.in.batched");
  ggml_set_input(g.mel);
  g.out = encode(ctx, g.mel, w, hp, flash);
  ggml_set_name(g.out, "proj.out.batched");
  ggml_set_output(g.out);
  g.graph = graph::new_graph(ctx, 8192, "voxtral encoder(batched)");
  if (g.graph != nullptr) ggml_build_forward_expand(g.graph, g.out);
  return g;
}

}  // namespace vocrin::voxtral
