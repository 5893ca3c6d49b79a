// Granite Speech's audio side: stacked mel frame pairs, the conformer encoder (block-local Shaw
// attention, folded batch norm, the mid-depth CTC bypass, concatenated block outputs) and the
// windowed Q-Former that turns each window of frames into a fixed number of audio embeddings.
#include <cmath>
#include <cstdio>

#include "core/debug_dump.h"
#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/conformer.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/granite.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/graph/tap.h"
#include "core/logging.h"
#include "granite_speech/granite.h"

namespace vocrin::granite {
namespace {

using graph::input;
using graph::layer_norm;
using graph::chosen_linear;
using graph::chosen_rows_linear;

// Returns what keep_for_dump gives back, which need not be t, so callers go on with the returned
// tensor.
ggml_tensor* keep(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  return debug::keep_for_dump(t);
}

// `after` counts blocks from 1: the builder passes b + 1, so an entry 4 keeps the output of the
// block at index 3. An entry 0 could match nothing.
bool kept(const Hparams& hp, int after) {
  for (int32_t c : hp.enc.cat_hidden_layers)
    if (c == after) return true;
  return false;
}

}  // namespace

// Transposes while it stacks: the front end gives one run of frames per mel bin, the encoder wants
// one row per frame pair. Row i holds frame 2i and then frame 2i + 1. *T is written only on
// success.
vocrin_status compute_features(const MelFrontend& fe, const float* pcm, int64_t n, int threads,
                               std::vector<float>* out, int32_t* T) {
  if (pcm == nullptr || n < 1 || out == nullptr || T == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  std::vector<float> mel;
  int32_t mels = 0, frames = 0;
  if (vocrin_status st = fe.compute(pcm, n, mel, &mels, &frames, threads); st != VOCRIN_STATUS_OK) return st;
  // A last frame without a partner is dropped: 101 frames become 100 and give 50 rows. A single
  // frame leaves nothing and is refused below.
  if (frames % 2 != 0) --frames;
  if (frames < 2 || mels < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // The run length of one bin in the buffer, which may be longer than the frame count. The copy
  // has to step by it, or every bin after the first would be read from the wrong place.
  const int64_t stride = int64_t(mel.size()) / mels;
  if (stride < frames) {
    log_printf(VOCRIN_LOG_ERROR, "granite: mel buffer stride (%d) < expected frames (%d)", int(stride), frames);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  const int32_t rows = frames / 2;
  out->assign(size_t(rows) * 2 * size_t(mels), 0.0f);
  // With 80 mels, row 1 and half 1 write from (2 + 1) * 80 = 240 on and read frame 3 of each bin.
  for (int32_t i = 0; i < rows; ++i)
    for (int32_t half = 0; half < 2; ++half)
      for (int32_t m = 0; m < mels; ++m)
        (*out)[(size_t(i) * 2 + size_t(half)) * size_t(mels) + size_t(m)] =
            mel[size_t(m) * size_t(stride) + size_t(2 * i + half)];
  *T = rows;
  return VOCRIN_STATUS_OK;
}

std::vector<int32_t> rel_pos_rows(int32_t context_size, int32_t max_pos_emb) {
  return granite_conformer::position_rows(context_size, max_pos_emb);
}

// Only builds: the input tensors in the result have to be filled before the graph is computed. A
// failed block returns an empty EncoderGraph and a failed graph allocation leaves graph null, so
// callers test graph first.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T) {
  EncoderGraph g;
  const auto& en = hp.enc;
  // Rounds up to whole blocks. T = 450 with C = 200 gives B = 3 and last_valid = 50; T = 400 gives
  // B = 2 and last_valid = 200, so last_valid stays within 1..C.
  const int32_t C = en.context_size, B = (T + C - 1) / C;
  g.blocks = B;
  g.last_valid = T - C * (B - 1);
  g.mel = input(ctx, GGML_TYPE_F32, en.input_dim, T, "enc.mel_in");
  g.pos_rows = input(ctx, GGML_TYPE_I32, 2 * C - 1, 1, "enc.pos_rows");
  g.mask = input(ctx, GGML_TYPE_F32, C, C, 1, B, "enc.last_block_mask");
  // 150 columns for T = 450 and C = 200. When T fills its blocks the tensor stays null, and there
  // is nothing to fill.
  if (int64_t(B) * C > T) g.zero_pad = input(ctx, GGML_TYPE_F32, en.hidden, int64_t(B) * C - T, "enc.zero_pad");
  ggml_tensor* x = keep(chosen_linear(ctx, g.mel, w.input_linear_w, w.input_linear_b), "enc.input_linear.out");
  g.dumps.emplace_back("enc.input_linear.out", x);
  granite_conformer::BlockShape shape;
  shape.n_heads = en.n_heads, shape.head_dim = en.head_dim, shape.kernel = en.conv_kernel_size;
  shape.conv_channels = int64_t(en.hidden) * en.conv_expansion;
  shape.block_size = C, shape.n_blocks = B, shape.frames = T;
  std::vector<ggml_tensor*> cat;
  char name[48];
  for (int b = 0; b < en.n_layers; ++b) {
    x = granite_conformer::block(ctx, x, w.blocks[size_t(b)], shape, g.zero_pad, g.mask, g.pos_rows, chosen_linear);
    if (x == nullptr) return EncoderGraph{};
    // Taken before the bypass below: if the middle block is listed, its kept output lacks the CTC
    // term that the next block receives.
    if (kept(hp, b + 1)) cat.push_back(x);
    // With 16 layers this follows the block at index 7: the class probabilities are projected back
    // to the encoder width and added. With a single layer the half is 0, which b + 1 never equals,
    // so there is no bypass.
    if (b + 1 == en.n_layers / 2) {
      ggml_tensor* p = ggml_soft_max(ctx, chosen_linear(ctx, x, w.ctc_proj_w, w.ctc_proj_b));
      x = graph::add_residual(ctx, x, chosen_linear(ctx, p, w.ctc_bypass_w, w.ctc_bypass_b));
    }
    if (b == 0 || b == en.n_layers / 2 || b == en.n_layers - 1) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", b);
      if (debug::dump_active()) {
        ggml_tensor* d = keep(ggml_cont(ctx, x), name);
        g.dumps.emplace_back(name, d);
      }
    }
  }
  ggml_tensor* out = x;
  // Joined along the feature axis in block order, whatever the order of the list, with the final
  // output last. Width 1024 and two kept blocks give 3072, the width that validate demands of the
  // projector.
  if (!cat.empty()) {
    out = cat[0];
    for (size_t i = 1; i < cat.size(); ++i) out = ggml_concat(ctx, out, cat[i], 0);
    out = ggml_concat(ctx, out, x, 0);
  }
  g.out = out;
  ggml_set_name(g.out, "enc.out");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
    return g;
  }
  // The dump tensors are expanded too, as a copy that g.out does not depend on would otherwise not
  // be computed.
  ggml_build_forward_expand(g.graph, g.out);
  for (const auto& [n, t] : g.dumps) ggml_build_forward_expand(g.graph, t);
  return g;
}

ggml_tensor* qformer_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t heads,
                               int32_t head_dim) {
  const int64_t hd = head_dim, H = heads, Q = hd * H, Nq = q->ne[1], Nk = k->ne[1], W = q->ne[2];
  // Axes 1 and 2 trade places after the reshape, so heads and windows are both batch axes and a
  // query meets only the keys of its own window.
  auto split = [&](ggml_tensor* t, int64_t n) {
    return ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, n, W), 0, 2, 1, 3);  // [hd, n, H, W]
  };
  vocrin::graph::AttentionOptions o;
  o.n_heads = H;
  ggml_tensor* a = vocrin::graph::attend(ctx, ggml_cont(ctx, split(q, Nq)), ggml_cont(ctx, split(k, Nk)), split(v, Nk),
                                         nullptr, o);  // [Q, Nq * W]
  return ggml_reshape_3d(ctx, a, Q, Nq, W);
}

// On settings it can't use it returns with graph null, before any tensor is made.
ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T) {
  ProjectorGraph g;
  const auto& pr = hp.proj;
  if (pr.n_heads < 1 || pr.hidden % pr.n_heads != 0) {
    log_printf(VOCRIN_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", pr.hidden,
               pr.n_heads);
    return g;
  }
  const int32_t ws = hp.window_size, q = audio_tokens_per_window(hp);
  if (ws < 1 || q < 3 || T < 1) return g;
  const int64_t R = pr.encoder_hidden_size, Q = pr.hidden;
  // A window of 15 with q = 3 and T = 100 gives 7 windows, 21 embeddings and 5 columns of padding.
  // Without the padding the reshape to whole windows would not fit.
  g.windows = (T + ws - 1) / ws;
  g.n_audio = g.windows * q;
  g.n_pad = g.windows * ws - T;
  g.enc = input(ctx, GGML_TYPE_F32, R, T, "proj.enc_in");
  ggml_tensor* frames = g.enc;
  if (g.n_pad > 0) {
    g.pad = input(ctx, GGML_TYPE_F32, R, g.n_pad, "proj.enc_pad");
    frames = ggml_concat(ctx, frames, g.pad, 1);
  }
  frames = ggml_reshape_3d(ctx, frames, R, ws, g.windows);
  const float eps = pr.layer_norm_eps;
  // final_norm is applied to the learned queries ahead of the first block, not to the result of
  // the last one.
  ggml_tensor* base = layer_norm(ctx, ggml_reshape_2d(ctx, w.query, Q, 3), w.final_norm_w, w.final_norm_b, eps);
  ggml_tensor* queries = base;
  // Repeats the three learned queries until there are q: once more for q = 6. The reshape below
  // holds only if q is a multiple of 3, which check_against_file ensures at load.
  for (int32_t i = 3; i < q; i += 3) queries = ggml_concat(ctx, queries, base, 1);
  ggml_tensor* h = ggml_repeat_4d(ctx, ggml_reshape_3d(ctx, queries, Q, q, 1), Q, q, g.windows, 1);
  const int32_t hd = int32_t(Q / pr.n_heads);
  // Each step adds its input back and normalizes after the sum. Self-attention mixes the queries
  // of one window, then cross-attention reads that window's frames.
  for (const QFormerBlock& b : w.qformer) {
    ggml_tensor* sa = qformer_attention(ctx, chosen_rows_linear(ctx, h, b.sa_q_w, b.sa_q_b),
                                        chosen_rows_linear(ctx, h, b.sa_k_w, b.sa_k_b),
                                        chosen_rows_linear(ctx, h, b.sa_v_w, b.sa_v_b), pr.n_heads, hd);
    h = layer_norm(ctx, ggml_add(ctx, chosen_rows_linear(ctx, sa, b.sa_out_w, b.sa_out_b), h), b.norm_sa_w, b.norm_sa_b,
                   eps);
    ggml_tensor* ca = qformer_attention(ctx, chosen_rows_linear(ctx, h, b.ca_q_w, b.ca_q_b),
                                        chosen_rows_linear(ctx, frames, b.ca_k_w, b.ca_k_b),
                                        chosen_rows_linear(ctx, frames, b.ca_v_w, b.ca_v_b), pr.n_heads, hd);
    h = layer_norm(ctx, ggml_add(ctx, chosen_rows_linear(ctx, ca, b.ca_out_w, b.ca_out_b), h), b.norm_ca_w, b.norm_ca_b,
                   eps);
    ggml_tensor* f = chosen_rows_linear(ctx, ggml_gelu_erf(ctx, chosen_rows_linear(ctx, h, b.ffn_up_w, b.ffn_up_b)),
                                       b.ffn_down_w, b.ffn_down_b);
    h = layer_norm(ctx, ggml_add(ctx, f, h), b.norm_ffn_w, b.norm_ffn_b, eps);
  }
  g.qformer_out = keep(h, "proj.qformer.out");
  g.out = chosen_linear(ctx, ggml_reshape_2d(ctx, h, Q, g.n_audio), w.proj_linear_w, w.proj_linear_b);
  ggml_set_name(g.out, "proj.out");
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 4096, false);
  if (g.graph == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "granite projector: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  // g.out is built from h and not from what keep returned, so the dumped tensor needs its own
  // expansion.
  if (debug::dump_active()) ggml_build_forward_expand(g.graph, g.qformer_out);
  return g;
}

}  // namespace vocrin::granite
