// The Granite 5 CTC encoder graph: the input projection of stacked frames, conformer blocks with
// block-local Shaw attention at the block's sequence level, a depthwise convolution that strides
// 2 in subsampling blocks (whose residual is pair-pooled), the self-conditioning injection and the
// CTC projection.
#include <algorithm>
#include <cstdio>

#include "core/debug_dump.h"
#include "core/graph/blocks/conformer.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/granite.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "granite_speech5_ctc/granite5_ctc.h"

namespace vocrin::granite5_ctc {
namespace {

using vocrin::graph::input;
using vocrin::graph::layer_norm;

// The binary search relies on subsample_layers being in ascending order, which
// read_subsample_layers ensures by sorting.
bool subsamples(const HParams& hp, int i) {
  return std::binary_search(hp.subsample_layers.begin(), hp.subsample_layers.end(), i);
}

// A null mask means there is no padding to clear, so no multiply enters the graph; otherwise the
// [1, T, B] mask broadcasts over the channels of each frame.
ggml_tensor* masked(ggml_context* ctx, ggml_tensor* x, ggml_tensor* frame_mask) {
  return frame_mask != nullptr ? ggml_mul(ctx, x, frame_mask) : x;
}

// The convolution module of x [H, T, B]: [H, T', B], T' = ceil(T / 2) when strided.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const BlockWeights& b, const HParams& hp,
                         ggml_tensor* frame_mask, bool stride2, vocrin::graph::LinearFn project) {
  const int64_t E = int64_t(hp.hidden) * hp.conv_expansion;
  const int K = hp.conv_kernel_size;
  ggml_tensor* y = layer_norm(ctx, x, b.norm_conv_w, b.norm_conv_b);
  y = project(ctx, y, b.pw1_w, b.pw1_b);  // [2E, T, B]
  // The gate brings the 2E channels back to E. Masking comes before the depthwise convolution
  // because its kernel mixes neighbouring frames, and padding would otherwise leak into the last
  // real ones.
  y = masked(ctx, vocrin::graph::glu_rows(ctx, y), frame_mask);  // [E, T, B]
  // With an odd K, padding (K - 1) / 2 on both sides keeps T at stride 1. At stride 2, K = 15 and
  // T = 101 give (101 + 14 - 15) / 2 + 1 = 51 frames. bn_scale and bn_shift stand in for the batch
  // norm, so fuse_batch_norm has to run before a graph is built.
  y = vocrin::graph::depthwise_rows(ctx, y, ggml_reshape_2d(ctx, b.dw_w, K, E), nullptr, stride2 ? 2 : 1, (K - 1) / 2,
                                    (K - 1) / 2, b.bn_scale, b.bn_shift, true);  // [E, T', B]
  return project(ctx, y, b.pw2_w, b.pw2_b);
}

}  // namespace

// The stage list keeps its own copy of the name, so the caller can reuse one buffer for the next
// stage.
void EncoderGraph::record(ggml_tensor* t, const char* name) {
  vocrin::graph::set_name(t, name);
  vocrin::debug::keep_for_dump(t);
  stages.emplace_back(name, t);
}

// Plans the sequence lengths first, then creates the inputs, then chains the blocks. A failure is
// reported only through g->graph staying null: too few frames, no attention result or no graph
// object.
void build_encoder_graph(EncoderGraph* g, ggml_context* ctx, const Weights& w, const HParams& hp, int32_t T_enc,
                         const std::vector<int32_t>& lengths) {
  *g = EncoderGraph{};
  const int32_t C = hp.context_size, B = lengths.empty() ? 1 : int32_t(lengths.size());
  g->batch = B;
  // all_of is true for an empty list, so a single clip gets no frame masks, just like a batch
  // whose utterances all fill T_enc.
  const bool all_full =
      std::all_of(lengths.begin(), lengths.end(), [&](int32_t n) { return n == T_enc; });
  // Levels: the sequence lengths the blocks run at.
  int32_t T = T_enc;
  std::vector<int32_t> lens = lengths;
  for (int i = 0; i < hp.n_layers; ++i) {
    // Halving a T of at least 2 makes it strictly smaller, so T alone identifies a level, and the
    // blocks between two subsampling blocks share its masks.
    auto at = std::find_if(g->levels.begin(), g->levels.end(), [&](const Level& l) { return l.T == T; });
    if (at == g->levels.end()) {
      Level l;
      // The block count rounds up: T = 401 with C = 200 gives 3 attention blocks, the last one
      // holding a single real frame.
      l.T = T, l.blocks = (T + C - 1) / C, l.lengths = lens;
      g->levels.push_back(l);
      at = g->levels.end() - 1;
    }
    // The level is stored before T is halved, since a subsampling block still runs its attention
    // at the incoming length. With T_enc = 101 and subsampling in block 3, blocks 0 to 3 run at
    // 101 and block 4 at 50.
    g->block_level.push_back(int32_t(at - g->levels.begin()));
    if (subsamples(hp, i)) {
      if (T < 2) {
        log_printf(VOCRIN_LOG_ERROR,
                   "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling block "
                   "%d (T_enc=%d)",
                   i, T_enc);
        g->block_level.clear();
        g->levels.clear();
        return;
      }
      for (int32_t& n : lens) n /= 2;
      T /= 2;
    }
  }
  g->T_out = T;
  g->lengths = lens;
  const int64_t H = hp.hidden;
  g->mel = input(ctx, GGML_TYPE_F32, hp.input_dim, T_enc, B, 1, "mel.in");
  // Two positions within a block of C frames differ by -(C - 1) to C - 1, hence 2C - 1 rows.
  g->pos_rows = input(ctx, GGML_TYPE_I32, 2 * C - 1, 1, 1, 1, "enc.pos_rows");
  char name[64];
  for (size_t n = 0; n < g->levels.size(); ++n) {
    Level& l = g->levels[n];
    std::snprintf(name, sizeof name, "enc.pad_mask.%zu", n);
    l.pad_mask = input(ctx, GGML_TYPE_F32, C, C, 1, int64_t(l.blocks) * B, name);
    // Zero frames fill the last block: 3 x 200 - 401 = 199 of them. When T is a multiple of C the
    // tensor stays null.
    if (int64_t(l.blocks) * C > l.T) {
      std::snprintf(name, sizeof name, "enc.zero_pad.%zu", n);
      l.zero_pad = input(ctx, GGML_TYPE_F32, H, int64_t(l.blocks) * C - l.T, B, 1, name);
    }
    if (!all_full) {
      std::snprintf(name, sizeof name, "enc.frame_mask.%zu", n);
      l.frame_mask = input(ctx, GGML_TYPE_F32, 1, l.T, B, 1, name);
    }
  }
  // A model with no layers passes the range check and has no levels, so there is no first mask to
  // take.
  ggml_tensor* first_mask = g->levels.empty() ? nullptr : g->levels[0].frame_mask;
  const vocrin::graph::LinearFn project = vocrin::graph::utterance_linear(B);
  ggml_tensor* x = masked(ctx, project(ctx, g->mel, w.input_linear_w, w.input_linear_b), first_mask);
  g->record(x, "enc.input_linear.out");
  // Detailed stages are recorded up to one block past the last subsampling block, or for block 0
  // alone without subsampling; later blocks record just their output.
  const int last_detailed = hp.subsample_layers.empty() ? 0 : hp.subsample_layers.back() + 1;
  for (int i = 0; i < hp.n_layers; ++i) {
    const BlockWeights& b = w.blocks[size_t(i)];
    const Level& l = g->levels[size_t(g->block_level[size_t(i)])];
    const bool detail = i <= last_detailed;
    auto stage = [&](ggml_tensor* t, const char* what) {
      if (!detail) return;
      std::snprintf(name, sizeof name, "enc.block.%d.%s", i, what);
      g->record(t, name);
    };
    x = vocrin::conformer::feed_forward(ctx, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_l1_w, b.ff1_l1_b, b.ff1_l2_w,
                                        b.ff1_l2_b, project);
    stage(x, "post_ff1");
    vocrin::granite_conformer::AttnWeights aw;
    aw.norm_w = b.norm_attn_w, aw.norm_b = b.norm_attn_b, aw.wq = b.q_w, aw.wkv = b.kv_w;
    aw.rel_pos_emb = b.rel_pos_emb, aw.out_w = b.out_w, aw.out_b = b.out_b;
    ggml_tensor* a = vocrin::granite_conformer::shaw_block_attn(ctx, x, l.zero_pad, nullptr, l.pad_mask, aw,
                                                                hp.n_heads, hp.head_dim, 1e-5f, C, l.blocks, l.T,
                                                                g->pos_rows, project);
    if (a == nullptr) {
      *g = EncoderGraph{};
      return;
    }
    x = vocrin::graph::add_residual(ctx, x, a);
    stage(x, "post_attn");
    const bool stride2 = subsamples(hp, i);
    ggml_tensor* y = conv_module(ctx, x, b, hp, l.frame_mask, stride2, project);
    if (stride2) {
      const int64_t half = l.T / 2;
      ggml_tensor* pooled = vocrin::granite_conformer::pair_pool(ctx, x);
      // The convolution yields ceil(T / 2) frames but the next level has floor(T / 2), so for T =
      // 101 the 51st frame is cut before the sum.
      if (y->ne[1] > half) y = ggml_cont(ctx, ggml_view_3d(ctx, y, H, half, y->ne[2], y->nb[1], y->nb[2], 0));
      x = ggml_add(ctx, pooled, y);
    } else {
      x = ggml_add(ctx, x, y);
    }
    stage(x, "post_conv");
    x = vocrin::conformer::feed_forward(ctx, x, b.norm_ff2_w, b.norm_ff2_b, b.ff2_l1_w, b.ff2_l1_b, b.ff2_l2_w,
                                        b.ff2_l2_b, project);
    stage(x, "post_ff2");
    x = layer_norm(ctx, x, b.norm_out_w, b.norm_out_b);
    std::snprintf(name, sizeof name, "enc.block.%d.out", i);
    g->record(x, name);
    // self_cond_layer counts from 1, so 0 turns the injection off. The intermediate logits reuse
    // the final CTC projection, and their softmax is projected back to the hidden width to be
    // added.
    if (i + 1 == hp.self_cond_layer) {
      ggml_tensor* mid = project(ctx, x, w.ctc_proj_w, w.ctc_proj_b);
      g->record(mid, "enc.ctc.mid_logits");
      ggml_tensor* inj = project(ctx, ggml_soft_max(ctx, mid), w.ctc_bypass_w, w.ctc_bypass_b);
      g->record(inj, "enc.ctc.mid_injection");
      x = ggml_add(ctx, x, inj);
    }
  }
  g->out = x;
  vocrin::graph::set_name(x, "enc.out");
  // Marking a tensor as output keeps the graph allocator from reusing its memory before the host
  // reads it.
  ggml_set_output(x);
  g->logits = project(ctx, x, w.ctc_proj_w, w.ctc_proj_b);
  vocrin::graph::set_name(g->logits, "enc.ctc_logits");
  ggml_set_output(g->logits);
  g->graph = vocrin::graph::new_graph(ctx, 16384, "granite5_ctc encoder");
  if (g->graph == nullptr) return;
  ggml_build_forward_expand(g->graph, g->logits);
  ggml_build_forward_expand(g->graph, g->out);
}

}  // namespace vocrin::granite5_ctc
