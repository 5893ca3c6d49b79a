// Moonshine compute graphs: encoder over raw audio, cross-attention projection, cached decoder,
// single-token step and their batched forms.
#include <charconv>
#include <cmath>

#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/feed_forward.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/compute.h"
#include "core/graph/head.h"
#include "core/logging.h"
#include "ggml_ext/conv.h"
#include "ggml_ext/gelu.h"
#include "ggml_ext/tanh.h"
#include "moonshine/moonshine.h"

namespace vocrin::moonshine {
namespace {

using vocrin::graph::input;
using vocrin::graph::set_name;
using vocrin::graph::Tap;

// Describes the Moonshine networks as ggml graphs; the builders compute nothing themselves. Data
// passes from the encoder graph's output into the cross projection graph, which copies each
// decoder layer's keys and values into the KvCache, and the decoder graphs then read those rows
// while adding self-attention rows of their own. The cross projection must therefore have run on a
// cache before a decoder graph over that cache gives meaningful tokens. The one-utterance and
// batched decoders share one layer body and differ in how they reach the cache. A builder that
// refuses its arguments returns early with the graph unset, so callers test that field before
// computing.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) { return graph::layer_norm(ctx, x, w, nullptr); }

// The heads of d, padded to d.P; the projections by the fused CPU linear.
graph::AttentionOptions attention_options(const AttentionDims& d, bool flash) {
  graph::AttentionOptions o;
  o.n_heads = d.H;
  o.flash = flash;
  o.project = graph::fused_linear;
  o.head_pad = d.P;
  return o;
}

// The same with the rotary embedding (adjacent pairs) at the I32 positions `pos`.
graph::AttentionOptions rotary_options(const AttentionDims& d, const MoonshineHParams& hp, ggml_tensor* pos,
                                       bool flash) {
  graph::AttentionOptions o = attention_options(d, flash);
  // d.rot may be smaller than the head, which makes the rotation partial. It is even because
  // rotary_dims clears the low bit, and adjacent pairs need that.
  o.rope = {pos, d.rot, graph::RopeStyle::interleaved, hp.rope_theta, 0};
  return o;
}

// The null slots are the biases. validate_hparams refuses a file with attention_bias set, so no
// bias tensor is dropped here unnoticed.
graph::AttentionWeights self_weights(const EncoderLayer& L) {
  return {L.q_w, nullptr, L.k_w, nullptr, L.v_w, nullptr, L.out_w, nullptr};
}
graph::AttentionWeights self_weights(const DecoderLayer& L) {
  return {L.self_q_w, nullptr, L.self_k_w, nullptr, L.self_v_w, nullptr, L.self_out_w, nullptr};
}
// Used on both sides of the cache: fill_cross_kv projects the keys and values with these weights,
// and the decoder layers later project the queries. Both sides must take the same layer's weights.
graph::AttentionWeights cross_weights(const DecoderLayer& L) {
  return {L.cross_q_w, nullptr, L.cross_k_w, nullptr, L.cross_v_w, nullptr, L.cross_out_w, nullptr};
}

// Final norm and the tied head: raw logits [V, n].
ggml_tensor* logits(ggml_context* ctx, ggml_tensor* x, const MoonshineWeights& w, ggml_tensor** before_head,
                    const Tap& tap) {
  ggml_tensor* h = tap(norm(ctx, x, w.dec_norm_w), "dec.out_before_head");
  // The step builders pass null here because they expose no intermediate tensors.
  if (before_head != nullptr) *before_head = h;
  // The head is the token embedding table used a second time, which is why validate_hparams
  // insists on tied embeddings.
  return tap(graph::tied_logits(ctx, h, w.token_embd), "dec.logits_raw");
}

// A decoder layer: self-attention (by `self`, given the normed input), cross-attention (by
// `cross`), gated feed-forward, each with its residual.
template <typename Self, typename Cross>
ggml_tensor* decoder_layer(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L, Self self, Cross cross) {
  // Each block sees a normed copy while the residual adds to the un-normed x. Norming x itself
  // would change what every later layer receives.
  x = graph::add_residual(ctx, x, self(norm(ctx, x, L.self_norm_w)));
  x = graph::add_residual(ctx, x, cross(norm(ctx, x, L.cross_norm_w)));
  return graph::add_residual(ctx, x, gated_ffn(ctx, norm(ctx, x, L.ffn_norm_w), L));
}

// Layer l of the one-utterance decoder: self-attention writes through `write` and reads n_read
// cache rows under `mask`, cross-attention reads the T_enc cached rows.
ggml_tensor* cached_decoder_layer(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L, const KvCache& kv, int l,
                                  const graph::KvWrite& write, int n_read, ggml_tensor* mask, int T_enc,
                                  const AttentionDims& d, const graph::AttentionOptions& opt, bool flash) {
  return decoder_layer(
      ctx, x, L,
      [&](ggml_tensor* h) {
        // kv.n_ctx is the row count of one layer's block and l selects the block, so it must be
        // the size the cache was created with, not the n_read rows in use.
        return graph::cached_self_attention(ctx, h, self_weights(L), {kv.k_self, kv.v_self, kv.n_ctx, l}, write,
                                            n_read, mask, opt);
      },
      [&](ggml_tensor* h) { return cache_cross_attention(ctx, h, L, kv, l, T_enc, d, flash); });
}

}  // namespace

// Counts the dimensions of a head of hd that rotate. The detour through text matters at exact
// products: 0.9f widened to double is about 0.89999998, and times 40 that floors to 35 and then
// drops to 34, whereas the decimal 0.9 gives 36.
int rotary_dims(float factor, int hd) {
  // The shortest decimal that reads back as the same float is the value the exporter wrote.
  char text[32];
  double f = static_cast<double>(factor);
  const auto w = std::to_chars(text, text + sizeof text, factor);
  if (w.ec == std::errc()) std::from_chars(text, w.ptr, f);
  const double r = std::floor(f * static_cast<double>(hd));
  // Written as a negation so that NaN also returns 0; converting NaN to int would be undefined.
  if (!(r >= 0.0)) return 0;
  // Compared as doubles before the cast, so a huge factor is capped at hd and cannot overflow int.
  const int rot = r >= static_cast<double>(hd) ? hd : static_cast<int>(r);
  // Rotation works on pairs, so an odd count loses one: 0.9 of 50 is 45, which becomes 44.
  return rot & ~1;
}

// Derives the head sizes that the encoder and decoder builders share; check_against_file calls it
// too, so a head too small to rotate is refused at load.
AttentionDims attention_dims(int d_model, int n_heads, const MoonshineHParams& hp) {
  AttentionDims d;
  // Keeps the division below defined when the head count is zero or negative.
  d.H = n_heads > 0 ? n_heads : 1;
  d.hd = d_model / d.H;
  d.rot = rotary_dims(hp.partial_rotary_factor, static_cast<int>(d.hd));
  const int m = hp.pad_head_dim_to_multiple_of;
  // Rounds the head up to a multiple of m: hd = 36 with m = 8 gives 43 / 8 * 8 = 40. With m = 0
  // the head stays as it is.
  d.P = m > 0 ? (d.hd + m - 1) / m * m : d.hd;
  // The scale follows the true head width, not the padded one.
  d.scale = 1.0f / std::sqrt(static_cast<float>(d.hd));
  return d;
}

// Frame counts after each of the three unpadded convolutions, false when the clip is too short for
// one of them. With kernels 127, 7, 3 and strides 64, 3, 2, 16000 samples give 249, 81 and 40
// frames, and 895 is the shortest clip that yields one. Strides must be non-zero, which
// validate_hparams ensures. On false, the earlier outputs may already be written.
bool stem_lengths(const MoonshineHParams& hp, int n, int* L1, int* L2, int* T_enc) {
  const auto& k = hp.kernel_sizes;
  const auto& s = hp.strides;
  // The size tests come first so that k[0] is not read from an empty list.
  if (k.size() < 3 || s.size() < 3 || n < k[0]) return false;
  *L1 = (n - k[0]) / s[0] + 1;
  // Must precede the division, which truncates toward zero: 5 frames under a kernel of 7 and
  // stride 3 would give -2 / 3 + 1 = 1, a frame that does not exist.
  if (*L1 < k[1]) return false;
  *L2 = (*L1 - k[1]) / s[1] + 1;
  if (*L2 < k[2]) return false;
  *T_enc = (*L2 - k[2]) / s[2] + 1;
  return true;
}

void build_encoder_graph(EncoderGraph* g, ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                         int n, bool flash, const Tap& tap) {
  *g = EncoderGraph{};
  if (ctx == nullptr || n < 1) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void*>(ctx), n);
    return;
  }
  int L1 = 0, L2 = 0, T_enc = 0;
  // T_enc is settled before any tensor is made, since it sizes the position input and must equal
  // the frames the stem really produces.
  if (!stem_lengths(hp, n, &L1, &L2, &T_enc)) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n);
    return;
  }
  g->T_enc = T_enc;
  g->audio = g->tap_audio = tap(input(ctx, GGML_TYPE_F32, n, 1, 1, 1, "enc.audio.in"), "enc.audio.in");
  g->pos_ids = input(ctx, GGML_TYPE_I32, T_enc, 1, 1, 1, "enc.pos_ids");

  // Stem: [n] -> [c0, L1] -> group norm -> [c1, L2] -> [D, T_enc]. Frames as rows ([C, T]) through
  // our convolution where it takes the operands, else the stock one on [T, C].
  auto conv = [&](ggml_tensor* x_tc, ggml_tensor* kw, int stride) {  // x [T, C] -> [T', C']
    // No padding, to agree with the arithmetic in stem_lengths.
    ggml_tensor* y = graph::conv1d(ctx, kw, x_tc, stride, 0, 1);
    return ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
  };
  // A ggml transpose is only a view with swapped strides; the copy makes it contiguous, which the
  // reshapes further on require.
  auto channels_first = [&](ggml_tensor* x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); };
  ggml_tensor* samples = ggml_reshape_2d(ctx, g->audio, 1, n);  // one channel: [1, n] is [n, 1] too
  ggml_tensor* x = nullptr;
  // Both branches end as [c0, L1] after tanh. The stock path works on [T, C] and is turned round
  // at the end, so everything below is independent of the branch taken.
  if (vocrin::ggml_ext::conv1d_unpadded_supported(samples, w.conv0_w, nullptr, hp.strides[0]))
    x = vocrin::ggml_ext::tanh_f32(ctx,
                                   vocrin::ggml_ext::conv1d_unpadded(ctx, samples, w.conv0_w, nullptr, hp.strides[0]));
  else
    x = channels_first(ggml_tanh(ctx, conv(ggml_reshape_2d(ctx, g->audio, n, 1), w.conv0_w, hp.strides[0])));
  x = g->tap_conv1 = tap(x, "enc.conv1.out");
  // ggml groups along the third dimension, which is 1 here, so mean and variance run over all c0 *
  // L1 values together. That equals group norm for a single group only, and validate_hparams
  // admits no other count.
  x = ggml_group_norm(ctx, ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, 1), hp.groupnorm_num_groups,
                      hp.groupnorm_eps);
  // ggml's group norm carries no weights, so the learned scale and shift follow by hand, one value
  // per channel broadcast over the frames.
  x = ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), w.gn_w), w.gn_b);
  x = g->tap_groupnorm = tap(x, "enc.groupnorm.out");
  auto conv_gelu = [&](ggml_tensor* x_ct, ggml_tensor* kw, ggml_tensor* kb, int stride) {
    // The fused operation takes the bias and the GELU along with the convolution; the fallback
    // below must apply them in the same order, bias before activation.
    if (vocrin::ggml_ext::conv1d_unpadded_supported(x_ct, kw, kb, stride))
      return vocrin::ggml_ext::conv1d_unpadded(ctx, x_ct, kw, kb, stride, vocrin::ggml_ext::Activation::gelu_erf);
    ggml_tensor* y = conv(channels_first(x_ct), kw, stride);
    // Here y is [T', C'], so the bias becomes [1, C'] to broadcast over the frames.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, kb, 1, kb->ne[0]));
    return channels_first(vocrin::ggml_ext::gelu_erf(ctx, y));
  };
  x = g->tap_conv2 = tap(conv_gelu(x, w.conv1_w, w.conv1_b, hp.strides[1]), "enc.conv2.out");
  x = g->tap_conv3 = tap(conv_gelu(x, w.conv2_w, w.conv2_b, hp.strides[2]), "enc.conv3.out");

  const graph::AttentionOptions opt =
      rotary_options(attention_dims(hp.enc.d_model, hp.enc.n_heads, hp), hp, g->pos_ids, flash);
  for (size_t i = 0; i < w.enc_layers.size(); ++i) {
    const EncoderLayer& L = w.enc_layers[i];
    x = graph::add_residual(ctx, x, graph::self_attention(ctx, norm(ctx, x, L.attn_norm_w), self_weights(L), nullptr, opt));
    // The norm weight travels inside ff, so x goes in un-normed, unlike the attention line above.
    // Norming it here as well would apply the norm twice.
    const graph::FeedForwardWeights ff{L.ffn_norm_w, nullptr, L.fc1_w, L.fc1_b, L.fc2_w, L.fc2_b};
    x = graph::add_residual(ctx, x, graph::feed_forward(ctx, x, ff, graph::Activation::gelu_erf, graph::fused_linear));
    g->layers.push_back(tap(x, "enc.block.%d.out", int(i)));
  }
  x = g->tap_final = tap(norm(ctx, x, w.enc_norm_w), "enc.final");
  // Marks the tensor as an output so that the graph allocator does not reuse its memory for later
  // nodes.
  ggml_set_output(x);
  g->out = x;
  g->graph = graph::new_graph(ctx, 8192, "moonshine encoder");
  if (g->graph != nullptr) ggml_build_forward_expand(g->graph, x);
}

namespace {

// Adds to `graph` the copies of every decoder layer's cross keys and values of enc [D, rows]
// into the layer's first rows.
void fill_cross_kv(ggml_context* ctx, ggml_cgraph* graph, const MoonshineWeights& w, const MoonshineHParams& hp,
                   const KvCache& kv, ggml_tensor* enc) {
  // Plain options rather than rotary ones: the cached cross keys carry no position.
  const graph::AttentionOptions opt = attention_options(attention_dims(hp.dec.d_model, hp.dec.n_heads, hp), false);
  // enc->ne[1] is the size of a layer's block. For a batch it is T * B, so 40 frames and 2
  // utterances give 80 rows per layer.
  for (size_t l = 0; l < w.dec_layers.size(); ++l)
    graph::fill_cross_cache(ctx, graph, enc, cross_weights(w.dec_layers[l]),
                            {kv.k_cross, kv.v_cross, enc->ne[1], int(l)}, opt);
}

}  // namespace

void build_cross_kv_graph(CrossKvGraph* g, ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                          const KvCache& kv, int T_enc) {
  *g = CrossKvGraph{};
  if (ctx == nullptr || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx), T_enc);
    return;
  }
  // Layer blocks lie T_enc rows apart. With a cache made for 40 rows and a graph for 50, layer 1
  // would start at row 50 instead of 40.
  if (kv.k_cross == nullptr || kv.T != T_enc) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine cross_kv: cache holds %d rows, not T_enc=%d", kv.T, T_enc);
    return;
  }
  const int64_t D = hp.dec.d_model;
  g->encoder_out = input(ctx, GGML_TYPE_F32, D, T_enc, 1, 1, "dec.encoder_out");
  ggml_tensor* enc = ggml_reshape_2d(ctx, g->encoder_out, D, T_enc);
  g->graph = graph::new_graph(ctx, 4096, "moonshine cross_kv");
  if (g->graph == nullptr) return;
  // The graph has no output tensor; its result is the copies left in the cache.
  fill_cross_kv(ctx, g->graph, w, hp, kv, enc);
}

ggml_tensor* cache_cross_attention(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L, const KvCache& kv, int l,
                                   int T_enc, const AttentionDims& d, bool flash) {
  // Only the queries come from x. T_enc appears twice, as the block size and as the rows to read,
  // which coincide for one utterance.
  return graph::cached_cross_attention(ctx, x, cross_weights(L), {kv.k_cross, kv.v_cross, T_enc, l}, T_enc, nullptr,
                                       attention_options(d, flash));
}

ggml_tensor* gated_ffn(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L) {
  graph::GatedFeedForwardWeights ff;
  // fc1 yields gate and value in one tensor of double width. Taking the halves in the wrong order
  // would still fit every shape and only show as wrong tokens.
  ff.gate_up_w = L.fc1_w, ff.gate_up_b = L.fc1_b, ff.halves = graph::GluHalves::value_first;
  ff.down_w = L.fc2_w, ff.down_b = L.fc2_b;
  return graph::gated_feed_forward(ctx, x, ff, graph::Glu::swiglu, graph::fused_linear);
}

// Runs n tokens that follow n_past cached ones. The write position is fixed while building, so a
// graph serves one pair of n and n_past; build_step_graph is the reusable form.
void build_decoder_kv_graph(DecoderKvGraph* g, ggml_context* ctx, const MoonshineWeights& w,
                            const MoonshineHParams& hp, const KvCache& kv, int n, int n_past, int T_enc, bool argmax,
                            bool flash, const Tap& stage_tap) {
  *g = DecoderKvGraph{};
  if (ctx == nullptr || n < 1 || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
               static_cast<void*>(ctx), n, T_enc);
    return;
  }
  const int n_kv = n + n_past;
  if (!kv_rows_fit("moonshine", n_kv, kv.n_ctx, n_past)) return;
  if (kv.T != T_enc) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine decoder_kv: cache holds %d cross rows, not T_enc=%d", kv.T, T_enc);
    return;
  }
  g->token_ids = input(ctx, GGML_TYPE_I32, n, 1, 1, 1, "dec.token_ids");
  g->pos_ids = input(ctx, GGML_TYPE_I32, n, 1, 1, 1, "dec.pos_ids");
  ggml_tensor* mask = nullptr;
  // A single token may look at every row up to its own, so it needs no mask. For more, row i must
  // block the columns after n_past + i: with n = 3 and n_past = 2, row 0 blocks columns 3 and 4.
  // The cast is there because ggml's flash attention takes an F16 mask.
  if (n >= 2) {
    g->causal_mask = input(ctx, GGML_TYPE_F32, n_kv, n, 1, 1, "dec.causal_mask");
    mask = ggml_cast(ctx, g->causal_mask, GGML_TYPE_F16);
  }
  Tap tap = stage_tap;
  // Intermediate tensors are kept for the first pass only, not for later ones that extend the
  // cache.
  tap.keep = stage_tap.keep && n_past == 0;
  g->tap_token_emb = tap(ggml_get_rows(ctx, w.token_embd, g->token_ids), "dec.token_emb");
  // Scaling by 1 changes no value; it gives the second tap a tensor of its own.
  ggml_tensor* x = g->tap_embed_sum = tap(ggml_scale(ctx, g->tap_token_emb, 1.0f), "dec.embed_sum");
  g->graph = graph::new_graph(ctx, 8192, "moonshine decoder_kv");
  if (g->graph == nullptr) return;
  const AttentionDims d = attention_dims(hp.dec.d_model, hp.dec.n_heads, hp);
  const graph::AttentionOptions opt = rotary_options(d, hp, g->pos_ids, flash);
  // Carries the graph because the cache writes are added to it, so the graph has to exist before
  // the layers are built.
  const graph::KvWrite write{g->graph, n_past, nullptr};
  for (int l = 0; l < int(w.dec_layers.size()); ++l) {
    x = cached_decoder_layer(ctx, x, w.dec_layers[size_t(l)], kv, l, write, n_kv, mask, T_enc, d, opt, flash);
    g->layers.push_back(tap(x, "dec.block.%d.out", l));
  }
  ggml_tensor* raw = g->tap_logits_raw = logits(ctx, x, w, &g->tap_before_head, tap);
  // Two result forms: log-probabilities for all n positions, or raw logits plus the chosen token
  // of the last position.
  if (!argmax) {
    g->out = g->tap_logits = tap(vocrin::graph::log_softmax(ctx, raw), "dec.logits");
    ggml_set_output(g->out);
    ggml_build_forward_expand(g->graph, g->out);
    return;
  }
  g->out = raw;
  ggml_set_output(raw);
  ggml_tensor* last = raw;
  // Only the last position predicts the next token: for n = 4 this views row 3.
  if (n > 1) last = ggml_cont(ctx, ggml_view_1d(ctx, raw, raw->ne[0], raw->nb[1] * (n - 1)));
  g->argmax = set_name(ggml_argmax(ctx, last), "dec.argmax");
  ggml_set_output(g->argmax);
  ggml_build_forward_expand(g->graph, g->argmax);
}

// One-token decoding over a fixed window of max_n_kv rows. Row, position and mask are inputs, so
// the same graph serves successive tokens as long as the row stays inside the window.
void build_step_graph(StepGraph* g, ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                      const KvCache& kv, int max_n_kv, int T_enc, bool flash) {
  *g = StepGraph{};
  if (ctx == nullptr || max_n_kv < 1 || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return;
  }
  if (!kv_window_fits("moonshine", max_n_kv, kv.n_ctx)) return;
  if (kv.T != T_enc) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine step: cache holds %d cross rows, not T_enc=%d", kv.T, T_enc);
    return;
  }
  g->token_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
  g->pos_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
  g->kv_idx = input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
  // Spans the whole window, so it must block the rows not yet written: with a window of 64 and a
  // write at row 10, rows 0 to 10 are open and 11 to 63 blocked.
  g->mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
  g->max_n_kv = max_n_kv;
  g->graph = graph::new_graph(ctx, 8192, "moonshine step");
  if (g->graph == nullptr) return;
  const AttentionDims d = attention_dims(hp.dec.d_model, hp.dec.n_heads, hp);
  const graph::AttentionOptions opt = rotary_options(d, hp, g->pos_id, flash);
  // The opposite of build_decoder_kv_graph: no fixed row, but an index tensor read when the graph
  // runs.
  const graph::KvWrite write{nullptr, 0, g->kv_idx};
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g->token_id);
  for (int l = 0; l < int(w.dec_layers.size()); ++l)
    x = cached_decoder_layer(ctx, x, w.dec_layers[size_t(l)], kv, l, write, max_n_kv, g->mask, T_enc, d, opt, flash);
  g->argmax = set_name(ggml_argmax(ctx, logits(ctx, x, w, nullptr, Tap{})), "step.argmax");
  ggml_set_output(g->argmax);
  ggml_build_forward_expand(g->graph, g->argmax);
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                          const KvCache& kv, int T, int B) {
  CrossKvGraph g;
  // Unlike the one-utterance builder this refuses without logging, so the caller has to report the
  // failure. B must match as well as T, since both determine where a layer's block starts.
  if (ctx == nullptr || T < 1 || B < 1 || kv.k_cross == nullptr || kv.T != T || kv.B != B) return g;
  const int64_t D = hp.dec.d_model;
  g.encoder_out = input(ctx, GGML_TYPE_F32, D, T, B, 1, "dec.encoder_out");
  g.graph = graph::new_graph(ctx, 8192, "moonshine cross_kv(batched)");
  if (g.graph == nullptr) return g;
  // Utterance b's rows follow b * T in each layer block, as they do in the input.
  fill_cross_kv(ctx, g.graph, w, hp, kv, ggml_reshape_2d(ctx, g.encoder_out, D, int64_t(T) * B));
  return g;
}

void build_step_graph_batched(BatchedStepGraph* g, ggml_context* ctx, const MoonshineWeights& w,
                              const MoonshineHParams& hp, const KvCache& kv, int max_n_kv, int T, int B, bool flash) {
  *g = BatchedStepGraph{};
  if (ctx == nullptr || max_n_kv < 1 || T < 1 || B < 1) return;
  if (!flash) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine step(batched): requires flash path");
    return;
  }
  // The window may not exceed the self-attention rows per utterance, and T and B must be those the
  // cache was made with.
  if (max_n_kv > kv.n_ctx || kv.T != T || kv.B != B || kv.k_self == nullptr) return;
  graph::batched_step_inputs(g, ctx, max_n_kv, T, B);
  g->graph = graph::new_graph(ctx, 16384, "moonshine step(batched)");
  if (g->graph == nullptr) return;
  const AttentionDims d = attention_dims(hp.dec.d_model, hp.dec.n_heads, hp);
  const graph::AttentionOptions opt = rotary_options(d, hp, g->pos_ids, true);
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g->token_ids);  // [D, B]
  for (int l = 0; l < int(w.dec_layers.size()); ++l) {
    const DecoderLayer& L = w.dec_layers[size_t(l)];
    // The same layer body as for one utterance; only the two attention callables change, each
    // taking B to split the shared layer block by utterance.
    x = decoder_layer(
        ctx, x, L,
        [&](ggml_tensor* h) {
          return graph::batched_cached_self_attention(ctx, h, self_weights(L), {kv.k_self, kv.v_self, kv.n_ctx, l}, B,
                                                      g->kv_idx, max_n_kv, g->self_mask, opt);
        },
        [&](ggml_tensor* h) {
          return graph::batched_cached_cross_attention(ctx, h, cross_weights(L), {kv.k_cross, kv.v_cross, T, l}, B, T,
                                                       g->cross_mask, opt);
        });
  }
  // The logits are [V, B], so this yields one token per utterance.
  g->argmax = set_name(ggml_argmax(ctx, logits(ctx, x, w, nullptr, Tap{})), "step.argmax");
  ggml_set_output(g->argmax);
  ggml_build_forward_expand(g->graph, g->argmax);
}

}  // namespace vocrin::moonshine
