// The Granite Speech NAR graphs: the encoder (conformer blocks with block-local Shaw attention,
// the mid-depth CTC self-conditioning, captures and the BPE head), the windowed query-transformer
// projector and the bidirectional decoder whose output head is the token embedding.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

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
#include "granite_speech_nar/granite_nar.h"

namespace vocrin::granite_nar {
namespace {

using vocrin::graph::input;
using vocrin::graph::layer_norm;
using vocrin::graph::chosen_linear;

constexpr float kEncoderEps = 1e-5f;

ggml_tensor* named(ggml_tensor* t, const char* name) { return vocrin::graph::set_name(t, name); }

// Additions with stored weights use this so that a weight kept in another type, such as half
// precision, becomes F32 first. An F32 tensor is returned as it is, without an extra node.
ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}


// A tap's stage into the graph's dumps.
void record_dump(void* user, const char* name, ggml_tensor* t) {
  // user has to be the EncoderGraph being built; the tap passes it as an untyped pointer.
  static_cast<EncoderGraph*>(user)->dumps.emplace_back(name, t);
}

// The tanh form of GELU, 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))), at full precision (the
// CPU's ggml_gelu reads a half-precision table).
ggml_tensor* gelu_tanh(ggml_context* ctx, ggml_tensor* x) {
  // For x = 1 the inner sum is 1.0447, scaled to 0.8336; its tanh is 0.682, and 0.5 x 1.682 gives
  // 0.841.
  ggml_tensor* inner = ggml_add(ctx, x, ggml_scale(ctx, ggml_mul(ctx, ggml_sqr(ctx, x), x), 0.044715f));
  ggml_tensor* t = ggml_tanh(ctx, ggml_scale(ctx, inner, 0.7978845608028654f));
  return ggml_mul(ctx, ggml_scale(ctx, x, 0.5f), ggml_scale_bias(ctx, t, 1.0f, 1.0f));
}

}  // namespace

std::vector<int32_t> rel_pos_rows(int32_t c, int32_t max_pos_emb) {
  return vocrin::granite_conformer::position_rows(c, max_pos_emb);
}

std::vector<float> block_mask_input(int32_t c, int32_t T) {
  // Rounds up to whole blocks; v is the number of real frames in the last one, from 1 to c. With c
  // = 200, T = 450 gives 3 blocks and v = 50, while T = 400 gives 2 blocks and v = 200.
  const int32_t n_blocks = (T + c - 1) / c, v = T - c * (n_blocks - 1);
  std::vector<float> m(size_t(c) * size_t(c) * size_t(n_blocks), 0.0f);
  const std::vector<float> last = last_block_mask(c, v);
  // The copy is aligned to the end of m, so it lands on the last block; the earlier blocks are
  // full and keep their zeros.
  std::copy(last.begin(), last.end(), m.end() - ptrdiff_t(last.size()));
  return m;
}

// Builds the nodes only; the caller fills mel_in, pos_rows, block_mask and, where it exists,
// zero_pad. Failure shows as a null graph, which callers have to check before using the tensors.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T) {
  EncoderGraph g;
  const int32_t c = hp.context_size, L = hp.enc_n_layers;
  const int64_t H = hp.enc_hidden;
  // The same arithmetic as in block_mask_input, whose output fills g.block_mask; the two have to
  // stay in step or the sizes won't match.
  g.n_blocks = (T + c - 1) / c;
  g.v = T - c * (g.n_blocks - 1);
  // Names a tensor, marks it for dumping and records it in g.dumps, whose entries are all added to
  // the graph at the end. It returns the tensor so that it can wrap an expression.
  auto keep = [&](ggml_tensor* t, const std::string& name) {
    named(t, name.c_str());
    vocrin::debug::keep_for_dump(t);
    g.dumps.emplace_back(name, t);
    return t;
  };
  g.mel_in = input(ctx, GGML_TYPE_F32, hp.enc_input_dim, T, 1, 1, "enc.mel_in");
  // Two positions in a block of c can differ by -(c - 1) to c - 1, which makes 2c - 1 rows: 399
  // for c = 200.
  g.pos_rows = input(ctx, GGML_TYPE_I32, 2 * c - 1, 1, 1, 1, "enc.pos_rows");
  g.block_mask = input(ctx, GGML_TYPE_F32, c, c, 1, g.n_blocks, "enc.last_block_mask");
  // Made only when T isn't a multiple of c: 450 frames in blocks of 200 need 150 zero rows.
  // Otherwise it stays null and there is nothing to fill.
  if (int64_t(g.n_blocks) * c > T) g.zero_pad = input(ctx, GGML_TYPE_F32, H, int64_t(g.n_blocks) * c - T, 1, 1, "enc.zero_pad");
  ggml_tensor* x = keep(chosen_linear(ctx, g.mel_in, w.input_linear_w, w.input_linear_b), "enc.input_linear.out");
  vocrin::granite_conformer::BlockShape shape;
  shape.n_heads = hp.enc_n_heads, shape.head_dim = hp.enc_head_dim, shape.kernel = hp.conv_kernel_size;
  shape.conv_channels = H * hp.conv_expansion;
  shape.block_size = c, shape.n_blocks = g.n_blocks, shape.frames = T, shape.eps = kEncoderEps;
  std::vector<int32_t> block_of;
  // Positive indices count block outputs from 1 and negative ones count back from the end. With L
  // = 16, 4 selects block 3 and -1 selects block 15.
  for (int32_t j : hp.layer_indices) block_of.push_back(j > 0 ? j - 1 : j < 0 ? j + L : 0);
  std::vector<ggml_tensor*> captures(hp.layer_indices.size(), nullptr);
  // The last block of the first half: 7 when L = 16.
  const int mid = L / 2 - 1;
  for (int i = 0; i < L; ++i) {
    // Only the first block reports its inner stages; the others get an empty tap.
    const vocrin::graph::Tap tap = i == 0 ? vocrin::graph::Tap{&record_dump, &g, true, "enc.block.0"}
                                          : vocrin::graph::Tap{nullptr, nullptr, false, {}};
    x = vocrin::granite_conformer::block(ctx, x, w.enc_blocks[size_t(i)], shape, g.zero_pad, g.block_mask, g.pos_rows,
                                         chosen_linear, tap);
    if (x == nullptr) return EncoderGraph{};
    const std::string out_name = "enc.block." + std::to_string(i) + ".out";
    if (i == 0) keep(x, out_name);
    if (i != 0 && (i == mid || i == L - 1)) keep(x, out_name);
    if (i == mid) {
      // Marking the logits as output keeps the allocator from reusing their memory for later
      // nodes, so they can be read after the run.
      g.ctc_logits = named(chosen_linear(ctx, x, w.ctc_proj_w, w.ctc_proj_b), "enc.ctc_logits");
      ggml_set_output(g.ctc_logits);
      ggml_tensor* s = ggml_soft_max(ctx, g.ctc_logits);
      // Takes class 0 of every frame's softmax: a view one value wide that steps by a whole row,
      // then copied so that the T values lie side by side.
      g.mid_blank_probs = named(ggml_cont(ctx, ggml_view_1d(ctx, ggml_cont(ctx, ggml_view_2d(ctx, s, 1, T, s->nb[1], 0)),
                                                            T, 0)),
                                "enc.mid_blank_probs");
      ggml_set_output(g.mid_blank_probs);
      // The class probabilities are projected back to the hidden width and added to x, so every
      // later block sees the intermediate prediction. The dump of this block above was taken
      // before the addition.
      x = vocrin::graph::add_residual(ctx, x, chosen_linear(ctx, s, w.ctc_bypass_w, w.ctc_bypass_b));
    }
    // Runs after the self-conditioning, so a capture of block mid includes it. Slots follow the
    // order of layer_indices, not depth, and one block may fill several.
    for (size_t k = 0; k < block_of.size(); ++k)
      if (block_of[k] == i) captures[k] = x;
    if (i == L / 2 && i != L - 1) keep(x, out_name);
  }
  if (w.ctc_bpe_w != nullptr) {
    g.bpe_logits = named(vocrin::graph::split_linear(ctx, x, w.ctc_bpe_w, w.ctc_bpe_panels, w.ctc_bpe_b),
                         "enc.ctc_bpe_logits");
    ggml_set_output(g.bpe_logits);
  }
  ggml_tensor* cat = nullptr;
  for (size_t k = 0; k < captures.size(); ++k) {
    // An index outside the encoder's depth matches no block and leaves its slot null. It is
    // reported here because the concatenation below needs every slot.
    if (captures[k] == nullptr) {
      log_printf(VOCRIN_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d", hp.layer_indices[k]);
      return EncoderGraph{};
    }
    // Joins along the feature axis: four captures of width 1024 make rows of 4096, still T of
    // them.
    cat = cat == nullptr ? captures[k] : ggml_concat(ctx, cat, captures[k], 0);
  }
  if (cat == nullptr) return EncoderGraph{};
  // With one capture, cat would be the block's own output tensor, and naming it below would rename
  // that block's stage. The copy gives it a node of its own.
  if (captures.size() == 1) cat = ggml_cont(ctx, cat);
  g.cat_out = named(cat, "enc.cat_out");
  ggml_set_output(g.cat_out);
  keep(g.ctc_logits, "enc.ctc_logits");
  g.graph = vocrin::graph::new_graph(ctx, 16384, "granite_nar encoder");
  if (g.graph == nullptr) return g;
  ggml_build_forward_expand(g.graph, g.cat_out);
  ggml_build_forward_expand(g.graph, g.ctc_logits);
  if (g.bpe_logits != nullptr) ggml_build_forward_expand(g.graph, g.bpe_logits);
  ggml_build_forward_expand(g.graph, g.mid_blank_probs);
  // Dumped stages are roots too, so they are computed even if no output depends on them. Expanding
  // a tensor already in the graph adds nothing.
  for (const auto& [name, t] : g.dumps) ggml_build_forward_expand(g.graph, t);
  return g;
}

// Cuts the T captured rows into windows of block_size frames and lets a few queries per window
// attend to them, which shortens the sequence by downsample_rate. On failure graph stays null.
ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T) {
  ProjectorGraph p;
  const int64_t D = hp.prj_hidden, nh = hp.prj_n_heads, Ep = hp.prj_encoder_dim, L = hp.prj_num_encoder_layers;
  // nh is tested first so that the remainder is never taken by zero.
  if (nh < 1 || D % nh != 0) {
    log_printf(VOCRIN_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", hp.prj_hidden,
               hp.prj_n_heads);
    return p;
  }
  // With S = 15 and ds = 5 each window has Qw = 3 queries; T = 100 then gives 7 windows, 5 rows of
  // padding and 21 tokens. S has to be a multiple of ds, or the reshape into runs of ds frames
  // fails.
  const int64_t dh = D / nh, S = hp.block_size, ds = hp.downsample_rate, Qw = S / ds;
  const float eps = hp.prj_layernorm_eps;
  p.windows = int32_t((T + S - 1) / S);
  p.pad = int32_t(p.windows * S - T);
  p.n_query_tokens = int32_t(p.windows * Qw);
  const int64_t W = p.windows;
  p.enc_in = input(ctx, GGML_TYPE_F32, Ep * L, T, 1, 1, "proj.enc_in");
  ggml_tensor* normed = nullptr;
  for (int64_t l = 0; l < L; ++l) {
    // Each row holds L captures of width Ep side by side. Capture l starts l x Ep floats into the
    // row and is normalised with its own weights before the parts are joined again.
    ggml_tensor* part = ggml_cont(ctx, ggml_view_2d(ctx, p.enc_in, Ep, T, p.enc_in->nb[1], size_t(l * Ep) * sizeof(float)));
    part = layer_norm(ctx, part, w.prj_layer_norms[size_t(l)].w, w.prj_layer_norms[size_t(l)].b, eps);
    normed = normed == nullptr ? part : ggml_concat(ctx, normed, part, 0);
  }
  ggml_tensor* y = gelu_tanh(ctx, chosen_linear(ctx, normed, w.layer_projector_w, w.layer_projector_b));  // [D, T]
  // Padding comes after the projection, so the added rows are exactly zero in the hidden space.
  // The attention below gets no mask, so in the last window they take part like other rows.
  if (p.pad > 0) {
    p.t_pad_zero = input(ctx, GGML_TYPE_F32, D, p.pad, 1, 1, "proj.t_pad_zero");
    y = ggml_concat(ctx, y, p.t_pad_zero, 1);
  }
  y = ggml_reshape_3d(ctx, y, D, S, W);
  // Positions are added only to the keys' and values' source; the averages that start the queries
  // are taken from y without them.
  ggml_tensor* k_in = ggml_add(ctx, y, as_f32(ctx, w.window_positions));
  // Each run of ds frames averaged: [ds, D, Qw, W] rows, meaned.
  ggml_tensor* runs = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, D, ds, Qw, W), 1, 0, 2, 3));
  // ggml_mean averages along the first axis, which is why the ds frames were moved there.
  ggml_tensor* w0 = ggml_reshape_3d(ctx, ggml_mean(ctx, runs), D, Qw, W);
  ggml_tensor* B = ggml_add(ctx, w0, as_f32(ctx, w.query));
  vocrin::graph::AttentionOptions attention;
  attention.n_heads = nh;
  // Only B changes from block to block; every block reads the same k_in. Windows lie on the last
  // axis, so attention never crosses from one to another.
  for (const ProjectorBlock& b : w.prj_blocks) {
    ggml_tensor* hq = layer_norm(ctx, B, b.norm_attn_w, b.norm_attn_b, eps);
    ggml_tensor* q = vocrin::graph::chosen_rows_linear(ctx, hq, b.q_w, b.q_b);    // [D, Qw, W]
    ggml_tensor* k = vocrin::graph::chosen_rows_linear(ctx, k_in, b.k_w, b.k_b);  // [D, S, W]
    ggml_tensor* v = vocrin::graph::chosen_rows_linear(ctx, k_in, b.v_w, b.v_b);
    q = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, dh, nh, Qw, W), 0, 2, 1, 3));  // [dh, Qw, nh, W]
    k = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, k, dh, nh, S, W), 0, 2, 1, 3));   // [dh, S, nh, W]
    v = ggml_permute(ctx, ggml_reshape_4d(ctx, v, dh, nh, S, W), 0, 2, 1, 3);                   // [dh, S, nh, W]
    ggml_tensor* o = ggml_reshape_3d(ctx, vocrin::graph::attend(ctx, q, k, v, nullptr, attention), D, Qw, W);
    ggml_tensor* wres = ggml_add(ctx, B, vocrin::graph::chosen_rows_linear(ctx, o, b.o_w, b.o_b));
    ggml_tensor* f = layer_norm(ctx, wres, b.norm_ffn_w, b.norm_ffn_b, eps);
    f = vocrin::graph::chosen_rows_linear(ctx, ggml_silu(ctx, vocrin::graph::chosen_rows_linear(ctx, f, b.fc1_w, b.fc1_b)), b.fc2_w, b.fc2_b);
    B = ggml_add(ctx, wres, f);
  }
  p.qformer_out = named(B, "proj.qformer.out");
  vocrin::debug::keep_for_dump(p.qformer_out);
  // Lays the windows end to end, so the tokens are in time order again.
  ggml_tensor* z = ggml_reshape_2d(ctx, layer_norm(ctx, B, w.out_norm_w, w.out_norm_b, eps), D, W * Qw);
  p.out = named(chosen_linear(ctx, z, w.out_linear_w, w.out_linear_b), "proj.out");
  ggml_set_output(p.out);
  vocrin::debug::keep_for_dump(p.out);
  p.graph = vocrin::graph::new_graph(ctx, 4096, "granite_nar projector");
  if (p.graph == nullptr) return p;
  ggml_build_forward_expand(p.graph, p.out);
  ggml_build_forward_expand(p.graph, p.qformer_out);
  return p;
}

// Runs audio and text through one stack and returns logits for the text slots only. Bad sizes or
// no graph give a null graph.
DecoderGraph build_decoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_audio,
                                 int32_t n_text) {
  DecoderGraph d;
  if (ctx == nullptr || n_audio < 1 || n_text < 1) {
    log_printf(VOCRIN_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
    return d;
  }
  const int64_t N = int64_t(n_audio) + n_text, Td = hp.dec_hidden, hd = hp.dec_head_dim, Hq = hp.dec_n_heads,
                Hk = hp.dec_n_kv_heads;
  const float eps = hp.rms_norm_eps, resid = hp.residual_multiplier;
  d.n_audio = n_audio, d.n_text = n_text, d.n_total = int32_t(N);
  d.audio_in = input(ctx, GGML_TYPE_F32, Td, n_audio, 1, 1, "dec.audio_in");
  d.text_ids = input(ctx, GGML_TYPE_I32, n_text, 1, 1, 1, "dec.text_ids");
  d.positions = input(ctx, GGML_TYPE_I32, N, 1, 1, 1, "dec.positions");
  d.graph = vocrin::graph::new_graph(ctx, 16384, "granite_nar decoder");
  if (d.graph == nullptr) return d;
  ggml_tensor* emb = as_f32(ctx, ggml_get_rows(ctx, w.token_embd, d.text_ids));
  // Audio rows come first, then text. The positions input covers both, and the slice before the
  // output head counts on this order.
  d.flat_embeds = named(ggml_concat(ctx, d.audio_in, emb, 1), "dec.flat_embeds");
  vocrin::debug::keep_for_dump(d.flat_embeds);
  // The multiplier applies to audio rows as well as text rows, so the values put in audio_in have
  // to take it into account.
  ggml_tensor* x = ggml_scale(ctx, d.flat_embeds, hp.embedding_multiplier);
  vocrin::graph::Rope positions;
  positions.pos = d.positions;
  positions.n_rot = int(hd);
  positions.theta = hp.rope_theta;
  positions.n_ctx_orig = hp.max_position_embeddings;
  auto rope = [&](ggml_tensor* t) { return vocrin::graph::rope(ctx, t, positions); };
  vocrin::graph::AttentionOptions attention;
  attention.n_heads = Hq;
  attention.n_kv_heads = Hk;
  attention.scale = hp.attention_multiplier;
  for (const DecoderBlock& b : w.dec_blocks) {
    ggml_tensor* n = vocrin::graph::rms_norm(ctx, x, b.norm_attn_w, eps);
    // Rotary positions run along the third axis, so heads are split before rope and moved in front
    // of the positions only afterwards. Values are not rotated.
    ggml_tensor* q = rope(ggml_reshape_3d(ctx, chosen_linear(ctx, n, b.q_w, nullptr), hd, Hq, N));
    ggml_tensor* k = rope(ggml_reshape_3d(ctx, chosen_linear(ctx, n, b.k_w, nullptr), hd, Hk, N));
    ggml_tensor* v = ggml_reshape_3d(ctx, chosen_linear(ctx, n, b.v_w, nullptr), hd, Hk, N);
    q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, N, Hq]
    k = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));  // [hd, N, Hk]
    // Key/value head j serves the Hq / Hk consecutive query heads from j x (Hq / Hk) on.
    ggml_tensor* o = vocrin::graph::attend(ctx, q, k, ggml_permute(ctx, v, 0, 2, 1, 3), nullptr, attention);  // [hd Hq, N]
    // Both the attention and the feed-forward branch are scaled by the residual multiplier before
    // they are added.
    x = ggml_add(ctx, x, ggml_scale(ctx, chosen_linear(ctx, o, b.o_w, nullptr), resid));
    ggml_tensor* m = vocrin::graph::rms_norm(ctx, x, b.norm_ffn_w, eps);
    ggml_tensor* h =
        ggml_mul(ctx, ggml_silu(ctx, chosen_linear(ctx, m, b.gate_w, nullptr)), chosen_linear(ctx, m, b.up_w, nullptr));
    x = ggml_add(ctx, x, ggml_scale(ctx, chosen_linear(ctx, h, b.down_w, nullptr), resid));
  }
  ggml_tensor* h = vocrin::graph::rms_norm(ctx, x, w.dec_output_norm, eps);
  // Skips the n_audio leading rows, so the costly projection to the vocabulary runs only for text.
  // With 21 audio and 10 text rows, the view starts at row 21 and keeps 10.
  h = ggml_cont(ctx, ggml_view_2d(ctx, h, Td, n_text, h->nb[1], size_t(n_audio) * h->nb[1]));
  ggml_tensor* logits = chosen_linear(ctx, h, w.token_embd, nullptr);
  // Scaling divides: a value of 8 multiplies the logits by 0.125. Zero or less is skipped, which
  // avoids the division by zero, and 1 is skipped as it would change nothing.
  if (hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f) logits = ggml_scale(ctx, logits, 1.0f / hp.logits_scaling);
  d.text_logits = named(logits, "dec.text_logits");
  ggml_set_output(d.text_logits);
  vocrin::debug::keep_for_dump(d.text_logits);
  ggml_build_forward_expand(d.graph, d.text_logits);
  ggml_build_forward_expand(d.graph, d.flat_embeds);
  return d;
}

}  // namespace vocrin::granite_nar
