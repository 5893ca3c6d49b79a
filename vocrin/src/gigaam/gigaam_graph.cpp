// The GigaAM encoder graph: two stride-2 convolutions over the mel frames, then conformer blocks
// whose attention rotates the normed input (not the projections) and keeps V unrotated.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/conformer.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "gigaam/gigaam.h"
#include "ggml_ext/attention.h"

namespace vocrin::gigaam {
namespace {

using vocrin::graph::layer_norm;
using vocrin::graph::LinearFn;

// Must match the base the weights were trained with, because it sets the rotation angle of each
// position.
constexpr float kRopeBase = 5000.0f;

// A CPU backend computes attention by our kernel where it takes the operands, else with soft-max;
// others may take flash attention.
bool cpu_backend(const char* backend_name) {
  // Matches "CPU" in capitals anywhere in the name. A null name counts as neither CPU nor
  // flash-capable, so it ends up on the soft-max path.
  return backend_name != nullptr && std::strlen(backend_name) >= 3 && std::strstr(backend_name, "CPU") != nullptr;
}
bool flash_allowed(const char* backend_name) { return backend_name != nullptr && !cpu_backend(backend_name); }

// One stride-2 convolution with bias and ReLU over [T, channels, B]. The bias is reshaped to [1,
// d, 1] so that it broadcasts over time and batch.
ggml_tensor* subsample_stage(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int k,
                             ggml_tensor* mask) {
  x = vocrin::graph::conv1d(ctx, w, x, 2, (k - 1) / 2, 1);  // [T', d, B]
  x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1)));
  // Zeroes the padded frames of shorter utterances after the bias has been added, so the next
  // convolution reads zeros there and not values made from padding.
  return mask != nullptr ? ggml_mul(ctx, x, mask) : x;
}

// Self-attention with its residual: u is [d, T, B], and the result is u plus the projected
// attention output. d must be a multiple of the head count, as the reshapes split d into h heads
// of hd values.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* u, const BlockTensors& b, const Hparams& hp,
                       ggml_tensor* positions, ggml_tensor* mask, bool flash, bool cpu, LinearFn project) {
  const int64_t d = hp.d_model, h = hp.n_heads, hd = d / h, T = u->ne[1], B = u->ne[2];
  ggml_tensor* n = layer_norm(ctx, u, b.norm_attn_w, b.norm_attn_b);
  vocrin::graph::Rope rope;
  rope.pos = positions;
  rope.n_rot = int(hd);
  rope.theta = kRopeBase;
  // The rotation is applied per head, then the heads are merged again, because q and k are
  // projected from the rotated input afterwards.
  ggml_tensor* r = ggml_reshape_3d(ctx, vocrin::graph::rope(ctx, ggml_reshape_4d(ctx, n, hd, h, T, B), rope), d, T, B);
  auto heads = [&](ggml_tensor* src, ggml_tensor* w, ggml_tensor* bias) {
    ggml_tensor* x = ggml_reshape_4d(ctx, project(ctx, src, w, bias), hd, h, T, B);
    return ggml_permute(ctx, x, 0, 2, 1, 3);  // [hd, T, h, B], a strided view
  };
  ggml_tensor* q = heads(r, b.q_w, b.q_b);
  ggml_tensor* k = heads(r, b.k_w, b.k_b);
  // Values come from n, the normed input before rotation, so position affects the attention
  // weights but not the content they mix.
  ggml_tensor* v = heads(n, b.v_w, b.v_b);
  // With 64 values per head the scores are scaled by 1 / 8.
  const float scale = 1.0f / std::sqrt(float(hd));
  // Our kernel reads the heads' strided views of one utterance.
  const bool own = flash && cpu && mask == nullptr && B == 1 && vocrin::ggml_ext::attention_supported(q, k, v, nullptr);
  ggml_tensor* a;  // [d, T * B]
  // Both fused paths are taken without a mask only, so a padded batch goes through soft-max on
  // every backend.
  if (own || (flash && !cpu && mask == nullptr)) {
    a = vocrin::graph::attend(ctx, q, k, v, nullptr, vocrin::graph::fused_attention(h, scale));
  } else {
    vocrin::graph::AttentionOptions o;
    o.n_heads = h;
    o.scale = scale;
    // The permuted q and k are strided views; ggml_cont gives this path contiguous copies.
    a = vocrin::graph::attend(ctx, ggml_cont(ctx, q), ggml_cont(ctx, k), v, mask, o);
  }
  a = ggml_reshape_3d(ctx, a, d, T, B);
  // The residual adds u as it was before the norm.
  return ggml_add(ctx, u, project(ctx, a, b.out_w, b.out_b));
}

}  // namespace

// Applies the length formula of a padded stride-2 convolution once per stage. With a kernel of 5,
// 100 frames become 99 / 2 + 1 = 50, then 49 / 2 + 1 = 25.
int stage_length(const Hparams& hp, int T, int stage) {
  const int k = hp.subs_kernel_size, p = (k - 1) / 2;
  for (int s = 0; s < stage && T > 0; ++s) {
    const int span = T + 2 * p - k;
    // The negative case needs its own branch, as integer division rounds towards zero: a span of
    // -1 would otherwise count as one frame although the kernel does not fit.
    T = span < 0 ? 0 : span / 2 + 1;
  }
  return T;
}

// Builds subsampler, conformer blocks and outputs into g without computing anything; the caller
// fills the input tensors before the run. g is reset first, so after an early error its graph is
// null, which is what a caller should test.
void build_encoder_graph(EncoderGraph* g, ggml_context* ctx, const Tensors& t, const Hparams& hp, int T,
                         const char* backend_name, int B, bool masked, bool flash, const vocrin::graph::Tap& tap) {
  *g = EncoderGraph{};
  if (ctx == nullptr || T < 1) {
    log_printf(VOCRIN_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), T);
    return;
  }
  using vocrin::graph::input;
  g->mel = input(ctx, GGML_TYPE_F32, T, hp.num_mels, B, 1, "mel.in");
  if (g->mel == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
    return;
  }
  // A single utterance has no padding to hide, and dropping the masks keeps the fused attention
  // and the row convolutions available to it.
  masked = masked && B > 1;
  const int T1 = stage_length(hp, T, 1), T2 = stage_length(hp, T, 2);
  // Input too short for both stages is refused here, before tensors of zero length are created.
  if (T2 < 1) {
    log_printf(VOCRIN_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), T);
    *g = EncoderGraph{};
    return;
  }
  if (masked) {
    g->mask_s1 = input(ctx, GGML_TYPE_F32, T1, 1, B, 1, "enc.pre_encode.mask_s1");
    g->mask_s2 = input(ctx, GGML_TYPE_F32, T2, 1, B, 1, "enc.pre_encode.mask_s2");
  }
  const int k = hp.subs_kernel_size;
  // One utterance on the CPU: both stages over channel-inner rows by our kernel, no im2col and no
  // transposes after the first.
  ggml_tensor* x = nullptr;
  // This path takes no masks, which holds because masked is false when B is 1. If either stage
  // returns null, x stays null and the general path below builds the subsampler instead.
  if (B == 1 && vocrin::use_row_depthwise(backend_name)) {
    ggml_tensor* frames = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, g->mel, T, hp.num_mels)));  // [F, T]
    x = vocrin::graph::conv1d_rows_relu(ctx, frames, t.conv0_w, t.conv0_b, 2, (k - 1) / 2);
    if (x != nullptr) x = vocrin::graph::conv1d_rows_relu(ctx, x, t.conv2_w, t.conv2_b, 2, (k - 1) / 2);
    if (x != nullptr) x = ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1);  // [d, T', 1]
  }
  if (x == nullptr) {
    x = subsample_stage(ctx, g->mel, t.conv0_w, t.conv0_b, k, g->mask_s1);
    x = subsample_stage(ctx, x, t.conv2_w, t.conv2_b, k, g->mask_s2);
    // The convolutions keep time innermost, while the blocks need the d values of a frame side by
    // side.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [d, T', B]
  }
  g->subsample = tap(x, "enc.subsample.out");
  const int64_t Tp = x->ne[1];
  if (t.blocks.empty()) {
    // Without blocks the subsampler output is the result, still as [d, T', B], and encoded stays
    // null.
    g->out = g->graph_out = x;
    ggml_set_output(x);
    g->graph = vocrin::graph::new_graph(ctx, GGML_DEFAULT_GRAPH_SIZE, "gigaam encoder");
    if (g->graph != nullptr) ggml_build_forward_expand(g->graph, x);
    return;
  }
  if (masked) {
    // The two masks differ in shape because the batch is dimension 3 in attention, after the
    // heads, but dimension 2 in the convolution module.
    g->attn_mask = input(ctx, GGML_TYPE_F32, Tp, 1, 1, B, "enc.attn_pad_mask");
    g->conv_mask = input(ctx, GGML_TYPE_F32, Tp, 1, B, 1, "enc.conv_pad_mask");
  }
  // One row of positions serves the whole batch.
  g->positions = input(ctx, GGML_TYPE_I32, Tp, 1, 1, 1, "enc.positions");
  const bool cpu = cpu_backend(backend_name), use_flash = flash && (cpu || flash_allowed(backend_name));
  vocrin::conformer::Config cfg;
  cfg.d_model = hp.d_model;
  cfg.n_heads = hp.n_heads;
  cfg.kernel = hp.conv_kernel;
  cfg.direct_pw = vocrin::use_direct_pointwise_conv(backend_name);
  cfg.direct_dw = true;
  cfg.row_dw = vocrin::use_row_depthwise(backend_name);
  // Equal padding on both sides keeps the length for an odd kernel, for example 4 and 4 for a
  // kernel of 9. The residual around the convolution module relies on that.
  cfg.conv_pad_left = cfg.conv_pad_right = (hp.conv_kernel - 1) / 2;
  cfg.conv_valid_mask = g->conv_mask;
  cfg.conv_norm_kind = 1;
  const LinearFn project = vocrin::graph::utterance_linear(B);
  cfg.project = project;
  const int n = int(t.blocks.size());
  // With 16 blocks this is index 7. With one block it is -1, which no block matches, so block_mid
  // stays null.
  g->mid_index = n / 2 - 1;
  g->last_index = n - 1;
  for (int i = 0; i < n; ++i) {
    const BlockTensors& b = t.blocks[size_t(i)];
    // Each block runs feed-forward, attention, convolution, feed-forward and a closing norm, in
    // that order. The weights are tied to these places, so steps cannot be swapped.
    ggml_tensor* u =
        vocrin::conformer::feed_forward(ctx, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_l1_w, b.ff1_l1_b, b.ff1_l2_w,
                                        b.ff1_l2_b, project);
    if (i == 0) tap(u, "enc.block.0.after_ff1");
    ggml_tensor* x2 = attention(ctx, u, b, hp, g->positions, g->attn_mask, use_flash, cpu, project);
    if (i == 0) g->block0_after_attn = tap(x2, "enc.block.0.after_attn");
    vocrin::conformer::LayerWeights cw;
    cw.pw1_w = b.pw1_w, cw.pw1_b = b.pw1_b, cw.dw_w = b.dw_w, cw.dw_b = b.dw_b;
    cw.conv_ln_w = b.conv_ln_w, cw.conv_ln_b = b.conv_ln_b, cw.pw2_w = b.pw2_w, cw.pw2_b = b.pw2_b;
    // The norm applies only to the module's input; the residual adds x2 itself.
    ggml_tensor* x3 = ggml_add(
        ctx, x2, vocrin::conformer::conv_module(ctx, layer_norm(ctx, x2, b.norm_conv_w, b.norm_conv_b), cw, cfg));
    if (i == 0) g->block0_after_conv = tap(x3, "enc.block.0.after_conv");
    ggml_tensor* x4 =
        vocrin::conformer::feed_forward(ctx, x3, b.norm_ff2_w, b.norm_ff2_b, b.ff2_l1_w, b.ff2_l1_b, b.ff2_l2_w,
                                        b.ff2_l2_b, project);
    x = layer_norm(ctx, x4, b.norm_out_w, b.norm_out_b);
    g->block_outs.push_back(x);
    if (i == 0 || i == g->mid_index || i == g->last_index) x = tap(x, "enc.block.%d.out", i);
    if (i == 0) g->block0 = x;
    if (i == g->mid_index) g->block_mid = x;
    if (i == g->last_index) g->block_last = x;
  }
  g->encoded = tap(x, "rnnt.encoded");
  // Marking it as an output keeps its memory from being reused by later nodes, so it can be read
  // after the run. Its [d, T', B] layout stores each frame as d consecutive floats, the row order
  // the greedy decoders index.
  ggml_set_output(g->encoded);
  // The same values with time innermost, [T', d, B]; ggml_cont is needed because the permute alone
  // is just a view.
  g->out = g->graph_out = tap(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.out");
  ggml_set_output(g->out);
  g->graph = vocrin::graph::new_graph(ctx, 8192, "gigaam encoder");
  // g->graph stays null here although the tensors are set, so a non-null out does not prove that
  // the graph was built.
  if (g->graph == nullptr) return;
  ggml_build_forward_expand(g->graph, g->out);
}

}  // namespace vocrin::gigaam
