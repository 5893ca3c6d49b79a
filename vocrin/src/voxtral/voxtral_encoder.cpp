// The Voxtral audio encoder over fixed windows and the adapter that stacks frames into audio
// tokens; one window at a time or all windows of a batch in one graph.
#include <cmath>

#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/feed_forward.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "voxtral/voxtral.h"

namespace vocrin::voxtral {
namespace {

// x [d, T, N] through the encoder blocks (no mask: a window sees all of itself).
ggml_tensor* encoder_blocks(ggml_context* ctx, ggml_tensor* x, const Tensors& w, const Hparams& hp, bool flash) {
  const int64_t d = hp.enc.d_model, H = hp.enc.n_heads, hd = d / H, T = x->ne[1], N = x->ne[2];
  graph::AttentionOptions o;
  o.n_heads = H;
  o.flash = flash;
  auto split = [&](ggml_tensor* y) { return ggml_permute(ctx, ggml_reshape_4d(ctx, y, hd, H, T, N), 0, 2, 1, 3); };
  for (const EncoderBlock& b : w.enc_blocks) {
    ggml_tensor* a = graph::layer_norm(ctx, x, b.attn_norm_w, b.attn_norm_b);
    ggml_tensor* q = split(graph::linear(ctx, a, b.q_w, b.q_b));
    ggml_tensor* k = split(graph::linear(ctx, a, b.k_w, nullptr));
    ggml_tensor* v = split(graph::linear(ctx, a, b.v_w, b.v_b));
    ggml_tensor* att = ggml_reshape_3d(ctx, graph::attend(ctx, q, k, v, nullptr, o), d, T, N);
    x = ggml_add(ctx, x, graph::linear(ctx, att, b.out_w, b.out_b));
    graph::FeedForwardWeights f{b.ffn_norm_w, b.ffn_norm_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b};
    x = ggml_add(ctx, x, graph::feed_forward(ctx, x, f, graph::Activation::gelu_erf));
  }
  return graph::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
}

// mel [mels, T, N] -> audio tokens [h, Q, N].
ggml_tensor* encode(ggml_context* ctx, ggml_tensor* mel, const Tensors& w, const Hparams& hp, bool flash) {
  const int64_t d = hp.enc.d_model, N = mel->ne[2];
  ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [T, mels, N]
  x = graph::conv1d(ctx, w.conv0_w, x, 1, 1, 1);
  x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv0_b, 1, d, 1)));
  x = graph::conv1d(ctx, w.conv1_w, x, 2, 1, 1);
  x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv1_b, 1, d, 1)));  // [T / 2, d, N]
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));                              // [d, T / 2, N]
  x = ggml_add(ctx, x, w.pos_emb);
  x = ggml_cont(ctx, encoder_blocks(ctx, x, w, hp, flash));
  // One audio token is `downsample` consecutive frames side by side.
  const int64_t ds = hp.proj.downsample, Q = x->ne[1] / ds;
  x = ggml_reshape_3d(ctx, x, d * ds, Q, N);
  x = ggml_gelu_erf(ctx, graph::linear(ctx, x, w.proj1, nullptr));
  return graph::linear(ctx, x, w.proj2, nullptr);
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
