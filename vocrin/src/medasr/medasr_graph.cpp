// The MedASR encoder graph: the subsampler, the conformer blocks with weighted residuals, rotary
// attention and the batch-normalised convolution module, the output norm and the CTC projection.
#include <cmath>
#include <cstdio>

#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/conformer.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/feed_forward.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "medasr/medasr.h"

namespace vocrin::medasr {
namespace {

// a * x, left out when a is exactly 1.
ggml_tensor* weighted(ggml_context* ctx, ggml_tensor* x, float a) { return a == 1.0f ? x : ggml_scale(ctx, x, a); }

// Unit weights add y in its own product where it is one.
ggml_tensor* residual(ggml_context* ctx, ggml_tensor* x, float w0, ggml_tensor* y, float w1) {
  // Only the exact pair 1 and 1 takes add_residual. Weights of 1 and 0.5 give an addition with a
  // single scale node, on y.
  if (w0 == 1.0f && w1 == 1.0f) return vocrin::graph::add_residual(ctx, x, y);
  return ggml_add(ctx, weighted(ctx, x, w0), weighted(ctx, y, w1));
}

// The SiLU runs in the up projection's epilogue where our kernel takes it.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm, ggml_tensor* up, ggml_tensor* down,
                          float eps) {
  vocrin::graph::FeedForwardWeights w;
  w.up_w = up;
  w.down_w = down;
  return vocrin::graph::feed_forward(ctx, vocrin::graph::layer_norm(ctx, x, norm, nullptr, eps), w,
                                     vocrin::graph::Activation::silu, vocrin::graph::chosen_linear);
}

// A projection of x [in, T, B]: the packed kernel takes one utterance's rows.
ggml_tensor* project(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) {
  return x->ne[2] == 1 ? vocrin::graph::chosen_linear(ctx, x, w, nullptr) : vocrin::graph::linear(ctx, x, w, nullptr);
}

// s is [h, T, B] and so is the result. Only queries and keys are rotated: position has to shape
// the scores, not the values they sum. h must divide evenly by the head count, which the loader
// checks.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* s, const BlockTensors& b, const Hparams& hp,
                       ggml_tensor* positions, ggml_tensor* mask, bool flash) {
  const int64_t h = hp.hidden, H = hp.n_heads, dh = h / H, T = s->ne[1], B = s->ne[2];
  vocrin::graph::Rope rope;
  rope.pos = positions;
  rope.n_rot = int(dh);
  rope.theta = hp.rope_theta;
  rope.n_ctx_orig = hp.max_pos_emb;
  auto heads = [&](ggml_tensor* w, bool rotate) {
    // Splits h into heads, for example 512 into 8 heads of 64. The rotation comes before the
    // permute because ggml's rope expects the positions along the third dimension.
    ggml_tensor* x = ggml_reshape_4d(ctx, project(ctx, s, w), dh, H, T, B);
    if (rotate) x = vocrin::graph::rope(ctx, x, rope);
    // The permute is only a view with changed strides; ggml_cont lays the values out again in the
    // new order.
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [dh, T, H, B]
  };
  ggml_tensor* q = heads(b.attn_q, true);
  ggml_tensor* k = heads(b.attn_k, true);
  ggml_tensor* v = heads(b.attn_v, false);
  const float scale = 1.0f / std::sqrt(float(dh));
  vocrin::graph::AttentionOptions o = vocrin::graph::fused_attention(H, scale);
  // A padding mask turns the flash path off even when the caller asks for it, so masked batches
  // take the other attention path.
  o.flash = flash && mask == nullptr;
  ggml_tensor* out = ggml_reshape_3d(ctx, vocrin::graph::attend(ctx, q, k, v, mask, o), h, T, B);  // from [h, T * B]
  return project(ctx, out, b.attn_o);
}

}  // namespace

// Only describes the computation: the caller has to fill mel, positions, the batch-norm vectors
// and any masks once the graph is allocated. g is reset first, so a null g->graph afterwards means
// that the build failed.
void build_encoder_graph(EncoderGraph* g, ggml_context* ctx, const Tensors& t, const Hparams& hp, int T,
                         const char* backend_name, int B, bool masked, bool flash, const vocrin::graph::Tap& tap) {
  *g = EncoderGraph{};
  if (ctx == nullptr || T < 1) {
    log_printf(VOCRIN_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), T);
    return;
  }
  using vocrin::graph::input;
  const int64_t h = hp.hidden;
  const float eps = hp.layer_norm_eps;
  g->mel = tap(input(ctx, GGML_TYPE_F32, hp.num_mels, T, 1, B, "mel.in"), "mel.in");

  // Subsampler.
  ggml_tensor* x = ggml_reshape_3d(ctx, g->mel, hp.num_mels, T, B);
  const vocrin::graph::LinearFn product = vocrin::graph::utterance_linear(B);
  x = ggml_relu(ctx, product(ctx, x, t.dense0_w, t.dense0_b));
  tap(x, "enc.subsampling.dense_0.out");
  // One utterance on the CPU: both convolutions over channel-inner rows by our kernel, no im2col
  // and no transposes.
  ggml_tensor* rows = nullptr;
  // x is not replaced until both convolutions have succeeded, so a null from either of them leads
  // to the general branch with the dense output still intact.
  if (B == 1 && vocrin::use_row_depthwise(backend_name)) {
    rows = vocrin::graph::conv1d_rows_relu(ctx, ggml_reshape_2d(ctx, x, h, x->ne[1]), t.conv0_w, t.conv0_b,
                                           hp.sub_stride, 0);
    if (rows != nullptr) {
      tap(rows, "enc.subsampling.conv_0.out");  // [h, T']
      rows = vocrin::graph::conv1d_rows_relu(ctx, rows, t.conv1_w, t.conv1_b, hp.sub_stride, 0);
    }
  }
  if (rows != nullptr) {
    x = tap(ggml_reshape_3d(ctx, rows, rows->ne[0], rows->ne[1], 1), "enc.subsampling.conv_1.out");  // [C, T', 1]
  } else {
    // This convolution runs along the innermost dimension, so time is moved there and moved back
    // after the second one.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [T, h, B]
    x = vocrin::graph::conv1d(ctx, t.conv0_w, x, hp.sub_stride, 0, 1);
    // The bias is shaped [1, h, 1] to spread over time and batch. The first convolution keeps h
    // channels; the second changes them to sub_channels, hence the other shape below.
    x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, t.conv0_b, 1, h, 1)));
    tap(x, "enc.subsampling.conv_0.out");
    x = vocrin::graph::conv1d(ctx, t.conv1_w, x, hp.sub_stride, 0, 1);
    x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, t.conv1_b, 1, hp.sub_channels, 1)));
    tap(x, "enc.subsampling.conv_1.out");
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [sub_channels, T', B]
  }
  ggml_tensor* d1 = t.dense1_w;
  if (d1->type != GGML_TYPE_F32 && d1->type != GGML_TYPE_F16) d1 = ggml_cast(ctx, d1, GGML_TYPE_F32);
  x = tap(vocrin::graph::linear(ctx, x, d1, t.dense1_b), "enc.subsampling.out");
  // The frames left by two unpadded stride-2 convolutions: with a kernel of 5, 256 mel frames
  // become 126 and then 61. Positions and masks are sized by this count, not by T.
  const int64_t Te = x->ne[1];
  g->T_enc = int(Te);

  if (!t.blocks.empty()) {
    // One row of positions serves the whole batch.
    g->positions = input(ctx, GGML_TYPE_I32, Te, 1, 1, 1, "enc.positions");
    // The masks stay null for a single utterance or an unmasked batch, and attention() and the
    // convolution module then work without them.
    if (B > 1 && masked) {
      g->attn_mask = input(ctx, GGML_TYPE_F32, Te, 1, 1, B, "enc.attn_pad_mask");
      g->conv_mask = input(ctx, GGML_TYPE_F32, Te, 1, B, 1, "enc.conv_pad_mask");
    }
    char name[64];
    for (size_t i = 0; i < t.blocks.size(); ++i) {
      std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.scale", int(i));
      // The folded batch-norm values live in host vectors of Tensors, so they enter as graph
      // inputs. Entry i belongs to block i, and the caller uploads them in that order.
      g->bn_scale.push_back(input(ctx, GGML_TYPE_F32, h, 1, 1, 1, name));
      std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.bias", int(i));
      g->bn_shift.push_back(input(ctx, GGML_TYPE_F32, h, 1, 1, 1, name));
    }
    vocrin::conformer::Config cfg;
    cfg.d_model = hp.hidden;
    cfg.n_heads = hp.n_heads;
    cfg.kernel = hp.conv_kernel;
    cfg.direct_pw = vocrin::use_direct_pointwise_conv(backend_name);
    cfg.direct_dw = true;
    cfg.row_dw = vocrin::use_row_depthwise(backend_name);
    // The two pads add up to kernel - 1, so the convolution keeps the frame count and its output
    // can be added to the residual. A kernel of 32 gets 15 on the left and 16 on the right.
    cfg.conv_pad_left = (hp.conv_kernel - 1) / 2;
    cfg.conv_pad_right = hp.conv_kernel - 1 - cfg.conv_pad_left;
    cfg.conv_valid_mask = g->conv_mask;
    cfg.conv_norm_kind = 0;
    cfg.project = product;
    for (size_t i = 0; i < t.blocks.size(); ++i) {
      const BlockTensors& b = t.blocks[i];
      const bool first = i == 0;
      // The two feed-forward steps share one pair of residual weights, the convolution has its own
      // pair, and attention is added unweighted.
      ggml_tensor* y = residual(ctx, x, hp.ff_residual_w0,
                                feed_forward(ctx, x, b.norm_ff1, b.ff1_up, b.ff1_down, eps), hp.ff_residual_w1);
      if (first) tap(y, "enc.block.0.post_ff1");
      ggml_tensor* s = vocrin::graph::layer_norm(ctx, y, b.norm_attn, nullptr, eps);
      ggml_tensor* z =
          vocrin::graph::add_residual(ctx, y, attention(ctx, s, b, hp, g->positions, g->attn_mask, flash));
      if (first) tap(z, "enc.block.0.post_attn");
      vocrin::conformer::LayerWeights cw;
      cw.pw1_w = b.conv_pw1;
      cw.dw_w = b.conv_dw;
      cw.pw2_w = b.conv_pw2;
      cw.bn_scale = g->bn_scale[i];
      cw.bn_shift = g->bn_shift[i];
      ggml_tensor* c =
          vocrin::conformer::conv_module(ctx, vocrin::graph::layer_norm(ctx, z, b.norm_conv, nullptr, eps), cw, cfg);
      ggml_tensor* u = residual(ctx, z, hp.conv_residual_w0, c, hp.conv_residual_w1);
      if (first) tap(u, "enc.block.0.post_conv");
      ggml_tensor* w = residual(ctx, u, hp.ff_residual_w0,
                                feed_forward(ctx, u, b.norm_ff2, b.ff2_up, b.ff2_down, eps), hp.ff_residual_w1);
      if (first) tap(w, "enc.block.0.post_ff2");
      x = tap(vocrin::graph::layer_norm(ctx, w, b.norm_post, nullptr, eps), "enc.block.%d.out", int(i));
    }
  }
  g->out_norm = tap(vocrin::graph::layer_norm(ctx, x, t.out_norm, nullptr, eps), "enc.out_norm.out");
  ggml_tensor* proj = vocrin::graph::pointwise_matrix(ctx, t.ctc_w);
  g->logits_raw = tap(product(ctx, g->out_norm, proj, t.ctc_b), "enc.ctc_logits.raw");
  // Marking it as an output keeps the allocator from reusing its memory for later nodes, so it can
  // still be read after the compute.
  ggml_set_output(g->logits_raw);
  // The same logits with time innermost, [T', V, B], next to the raw [V, T', B].
  ggml_tensor* permuted = tap(ggml_cont(ctx, ggml_permute(ctx, g->logits_raw, 1, 0, 2, 3)), "enc.ctc_logits");
  ggml_set_output(permuted);
  g->graph = vocrin::graph::new_graph(ctx, 8192, "medasr encoder");
  // g->graph stays null here, which is how the caller learns of the failure.
  if (g->graph == nullptr) return;
  ggml_build_forward_expand(g->graph, g->logits_raw);
  ggml_build_forward_expand(g->graph, permuted);
}

}  // namespace vocrin::medasr
