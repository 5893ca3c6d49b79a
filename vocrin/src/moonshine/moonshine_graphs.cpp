// Moonshine compute graphs: encoder over raw audio, cross-attention projection, cached decoder,
// single-token step and their batched forms.
#include <cmath>
#include <cstdio>

#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/feed_forward.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/logging.h"
#include "ggml_ext/gelu.h"
#include "moonshine/moonshine.h"

namespace vocrin::moonshine {
namespace {

using vocrin::graph::set_name;
using vocrin::graph::Tap;

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) { return graph::layer_norm(ctx, x, w, nullptr); }

ggml_tensor* project(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) { return graph::fused_linear(ctx, x, w, nullptr); }

ggml_tensor* input(ggml_context* ctx, ggml_type t, int64_t n0, int64_t n1, int64_t n2, int64_t n3, const char* name) {
  ggml_tensor* x = ggml_new_tensor_4d(ctx, t, n0, n1, n2, n3);
  set_name(x, name);
  ggml_set_input(x);
  return x;
}

ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* who) {
  ggml_cgraph* g = ggml_new_graph_custom(ctx, nodes, false);
  if (g == nullptr) log_printf(VOCRIN_LOG_ERROR, "%s: ggml_new_graph_custom failed", who);
  return g;
}

// Rotary embedding (adjacent pairs) of x [hd, H, T] at the I32 positions pos [T].
ggml_tensor* rotate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const AttentionDims& d,
                    const MoonshineHParams& hp) {
  if (d.rot < 2) return x;
  return ggml_rope_ext(ctx, x, pos, nullptr, d.rot, 0, 0, hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Zero-padded to the padded head width (F32: the padding works on F32 only).
ggml_tensor* pad_heads(ggml_context* ctx, ggml_tensor* x, const AttentionDims& d) {
  if (d.P == d.hd) return x;
  if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
  else if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  return ggml_pad(ctx, x, int(d.P - d.hd), 0, 0, 0);
}

// softmax(scale q k^T + mask) v for q [hd, Tq, H, B], k and v [hd, Tk, H, B]; mask F16 [Tk, Tq, 1, B]
// or null. Result [hd * H, Tq * B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const AttentionDims& d, bool flash) {
  const int64_t Tq = q->ne[1], B = q->ne[3];
  q = pad_heads(ctx, q, d);
  k = pad_heads(ctx, k, d);
  v = pad_heads(ctx, v, d);
  ggml_tensor* o = nullptr;
  if (flash) {
    o = ggml_flash_attn_ext(ctx, ggml_cont(ctx, q), ggml_cont(ctx, k), ggml_cont(ctx, v), mask, d.scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);  // [P, H, Tq, B]
  } else {
    ggml_tensor* s = ggml_mul_mat(ctx, k, q);  // [Tk, Tq, H, B]
    ggml_mul_mat_set_prec(s, GGML_PREC_F32);
    ggml_tensor* p = ggml_soft_max_ext(ctx, s, mask, d.scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, P, H, B]
    o = ggml_mul_mat(ctx, vt, p);                                         // [P, Tq, H, B]
    o = ggml_permute(ctx, o, 0, 2, 1, 3);                                 // [P, H, Tq, B]
  }
  if (d.P != d.hd) o = ggml_view_4d(ctx, o, d.hd, o->ne[1], o->ne[2], o->ne[3], o->nb[1], o->nb[2], o->nb[3], 0);
  return ggml_reshape_2d(ctx, ggml_cont(ctx, o), d.hd * d.H, Tq * B);
}

// [D, T] -> [hd, T, H] heads, contiguous.
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x3) { return ggml_cont(ctx, ggml_permute(ctx, x3, 0, 2, 1, 3)); }

ggml_tensor* as_heads(ggml_context* ctx, ggml_tensor* x, const AttentionDims& d) {
  return ggml_reshape_3d(ctx, x, d.hd, d.H, x->ne[1]);
}

// Final norm and the tied head: raw logits [V, n].
ggml_tensor* logits(ggml_context* ctx, ggml_tensor* x, const MoonshineWeights& w, ggml_tensor** before_head,
                    const Tap& tap) {
  ggml_tensor* h = tap(norm(ctx, x, w.dec_norm_w), "dec.out_before_head");
  if (before_head != nullptr) *before_head = h;
  ggml_tensor* y = ggml_mul_mat(ctx, w.token_embd, h);
  if (w.token_embd->type != GGML_TYPE_F32) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return tap(y, "dec.logits_raw");
}

// The layer's self rows viewed as [D, n_ctx, B] (B = 1: the single cache).
ggml_tensor* self_block(ggml_context* ctx, ggml_tensor* cache, const KvCache& kv, int l, int64_t B, int64_t D) {
  return graph::batched_layer(ctx, cache, D, kv.n_ctx, B, l);
}

// The first n rows of each utterance of a [D, rows, B] block as [hd, n, H, B].
ggml_tensor* block_heads(ggml_context* ctx, ggml_tensor* block, int64_t n, const AttentionDims& d) {
  return graph::batched_heads(ctx, block, n, d.hd, d.H);
}

}  // namespace

AttentionDims attention_dims(int d_model, int n_heads, const MoonshineHParams& hp) {
  AttentionDims d;
  d.H = n_heads > 0 ? n_heads : 1;
  d.hd = d_model / d.H;
  d.rot = static_cast<int>(static_cast<float>(d.hd) * hp.partial_rotary_factor);
  d.rot -= d.rot % 2;
  const int m = hp.pad_head_dim_to_multiple_of;
  d.P = m > 0 ? (d.hd + m - 1) / m * m : d.hd;
  d.scale = 1.0f / std::sqrt(static_cast<float>(d.hd));
  return d;
}

bool stem_lengths(const MoonshineHParams& hp, int n, int* L1, int* L2, int* T_enc) {
  const auto& k = hp.kernel_sizes;
  const auto& s = hp.strides;
  if (k.size() < 3 || s.size() < 3 || n < k[0]) return false;
  *L1 = (n - k[0]) / s[0] + 1;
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
  if (!stem_lengths(hp, n, &L1, &L2, &T_enc)) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n);
    return;
  }
  g->T_enc = T_enc;
  g->audio = g->tap_audio = tap(input(ctx, GGML_TYPE_F32, n, 1, 1, 1, "enc.audio.in"), "enc.audio.in");
  g->pos_ids = input(ctx, GGML_TYPE_I32, T_enc, 1, 1, 1, "enc.pos_ids");

  // Stem: [n] -> [c0, L1] -> group norm -> [c1, L2] -> [D, T_enc].
  auto conv = [&](ggml_tensor* x_tc, ggml_tensor* kw, int stride) {  // x [T, C] -> [T', C']
    ggml_tensor* y = graph::conv1d(ctx, kw, x_tc, stride, 0, 1);
    return ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
  };
  auto channels_first = [&](ggml_tensor* x) { return ggml_cont(ctx, ggml_transpose(ctx, x)); };
  ggml_tensor* x = conv(ggml_reshape_2d(ctx, g->audio, n, 1), w.conv0_w, hp.strides[0]);
  x = g->tap_conv1 = tap(channels_first(ggml_tanh(ctx, x)), "enc.conv1.out");
  x = ggml_group_norm(ctx, ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, 1), hp.groupnorm_num_groups,
                      hp.groupnorm_eps);
  x = ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), w.gn_w), w.gn_b);
  x = g->tap_groupnorm = tap(x, "enc.groupnorm.out");
  auto conv_gelu = [&](ggml_tensor* x_ct, ggml_tensor* kw, ggml_tensor* kb, int stride) {
    ggml_tensor* y = conv(channels_first(x_ct), kw, stride);
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, kb, 1, kb->ne[0]));
    return channels_first(vocrin::ggml_ext::gelu_erf(ctx, y));
  };
  x = g->tap_conv2 = tap(conv_gelu(x, w.conv1_w, w.conv1_b, hp.strides[1]), "enc.conv2.out");
  x = g->tap_conv3 = tap(conv_gelu(x, w.conv2_w, w.conv2_b, hp.strides[2]), "enc.conv3.out");

  const AttentionDims d = attention_dims(hp.enc.d_model, hp.enc.n_heads, hp);
  for (size_t i = 0; i < w.enc_layers.size(); ++i) {
    const EncoderLayer& L = w.enc_layers[i];
    ggml_tensor* h = norm(ctx, x, L.attn_norm_w);
    ggml_tensor* q = heads(ctx, rotate(ctx, as_heads(ctx, project(ctx, h, L.q_w), d), g->pos_ids, d, hp));
    ggml_tensor* k = heads(ctx, rotate(ctx, as_heads(ctx, project(ctx, h, L.k_w), d), g->pos_ids, d, hp));
    ggml_tensor* v = heads(ctx, as_heads(ctx, project(ctx, h, L.v_w), d));
    x = graph::add_residual(ctx, x, project(ctx, attend(ctx, q, k, v, nullptr, d, flash), L.out_w));
    const graph::FeedForwardWeights ff{L.ffn_norm_w, nullptr, L.fc1_w, L.fc1_b, L.fc2_w, L.fc2_b};
    x = graph::add_residual(ctx, x, graph::feed_forward(ctx, x, ff, graph::Activation::gelu_erf, graph::fused_linear));
    g->layers.push_back(tap(x, "enc.block.%d.out", int(i)));
  }
  x = g->tap_final = tap(norm(ctx, x, w.enc_norm_w), "enc.final");
  ggml_set_output(x);
  g->out = x;
  g->graph = new_graph(ctx, 8192, "moonshine encoder");
  if (g->graph != nullptr) ggml_build_forward_expand(g->graph, x);
}

namespace {

// Adds to `graph`, for every decoder layer, the copies of the cross-attention keys and values of
// `enc` into the cache views `slot(cache, layer)`; `flat` copies the projection as one row.
template <class Slot>
void copy_cross_kv(ggml_context* ctx, ggml_cgraph* graph, const MoonshineWeights& w, const KvCache& kv,
                   ggml_tensor* enc, bool flat, Slot slot) {
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    const DecoderLayer& L = w.dec_layers[l];
    for (auto [weight, cache] : {std::pair{L.cross_k_w, kv.k_cross}, std::pair{L.cross_v_w, kv.v_cross}}) {
      ggml_tensor* dst = slot(cache, l);
      ggml_tensor* src = project(ctx, enc, weight);
      if (flat) src = ggml_reshape_1d(ctx, src, ggml_nelements(src));
      ggml_build_forward_expand(graph, ggml_cpy(ctx, src, dst));
    }
  }
}

}  // namespace

void build_cross_kv_graph(CrossKvGraph* g, ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                          const KvCache& kv, int T_enc) {
  *g = CrossKvGraph{};
  if (ctx == nullptr || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx), T_enc);
    return;
  }
  if (kv.k_cross == nullptr || kv.T != T_enc) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine cross_kv: cache holds %d rows, not T_enc=%d", kv.T, T_enc);
    return;
  }
  const int64_t D = hp.dec.d_model;
  g->encoder_out = input(ctx, GGML_TYPE_F32, D, T_enc, 1, 1, "dec.encoder_out");
  ggml_tensor* enc = ggml_reshape_2d(ctx, g->encoder_out, D, T_enc);
  g->graph = new_graph(ctx, 4096, "moonshine cross_kv");
  if (g->graph == nullptr) return;
  copy_cross_kv(ctx, g->graph, w, kv, enc, true, [&](ggml_tensor* cache, size_t l) {
    const size_t es = ggml_element_size(cache);
    return ggml_view_1d(ctx, cache, D * T_enc, es * D * T_enc * l);
  });
}

ggml_tensor* cache_cross_attention(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L, const KvCache& kv, int l,
                                   int T_enc, const AttentionDims& d, bool flash) {
  const int64_t D = d.hd * d.H;
  ggml_tensor* q = heads(ctx, as_heads(ctx, project(ctx, x, L.cross_q_w), d));
  const graph::KvLayer layer{kv.k_cross, kv.v_cross, T_enc, l};
  ggml_tensor* k = ggml_cont(ctx, graph::cache_heads(ctx, kv.k_cross, layer, D, d.H, T_enc));
  ggml_tensor* v = ggml_cont(ctx, graph::cache_heads(ctx, kv.v_cross, layer, D, d.H, T_enc));
  return project(ctx, attend(ctx, q, k, v, nullptr, d, flash), L.cross_out_w);
}

ggml_tensor* gated_ffn(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L) {
  ggml_tensor* y = graph::fused_linear(ctx, x, L.fc1_w, L.fc1_b);  // [2F, n]
  const int64_t F = y->ne[0] / 2;
  ggml_tensor* value = ggml_cont(ctx, ggml_view_2d(ctx, y, F, y->ne[1], y->nb[1], 0));
  ggml_tensor* gate = ggml_cont(ctx, ggml_view_2d(ctx, y, F, y->ne[1], y->nb[1], ggml_element_size(y) * F));
  return graph::fused_linear(ctx, ggml_mul(ctx, ggml_silu(ctx, gate), value), L.fc2_w, L.fc2_b);
}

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
  if (n_past < 0 || n_kv > kv.n_ctx) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
    return;
  }
  if (kv.T != T_enc) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine decoder_kv: cache holds %d cross rows, not T_enc=%d", kv.T, T_enc);
    return;
  }
  const int64_t D = hp.dec.d_model;
  g->token_ids = input(ctx, GGML_TYPE_I32, n, 1, 1, 1, "dec.token_ids");
  g->pos_ids = input(ctx, GGML_TYPE_I32, n, 1, 1, 1, "dec.pos_ids");
  ggml_tensor* mask = nullptr;
  if (n >= 2) {
    g->causal_mask = input(ctx, GGML_TYPE_F32, n_kv, n, 1, 1, "dec.causal_mask");
    mask = ggml_cast(ctx, g->causal_mask, GGML_TYPE_F16);
  }
  Tap tap = stage_tap;
  tap.keep = stage_tap.keep && n_past == 0;
  g->tap_token_emb = tap(ggml_get_rows(ctx, w.token_embd, g->token_ids), "dec.token_emb");
  ggml_tensor* x = g->tap_embed_sum = tap(ggml_scale(ctx, g->tap_token_emb, 1.0f), "dec.embed_sum");
  g->graph = new_graph(ctx, 8192, "moonshine decoder_kv");
  if (g->graph == nullptr) return;
  const AttentionDims d = attention_dims(hp.dec.d_model, hp.dec.n_heads, hp);
  for (int l = 0; l < int(w.dec_layers.size()); ++l) {
    const DecoderLayer& L = w.dec_layers[size_t(l)];
    ggml_tensor* h = norm(ctx, x, L.self_norm_w);
    ggml_tensor* q = heads(ctx, rotate(ctx, as_heads(ctx, project(ctx, h, L.self_q_w), d), g->pos_ids, d, hp));
    ggml_tensor* k = rotate(ctx, as_heads(ctx, project(ctx, h, L.self_k_w), d), g->pos_ids, d, hp);
    ggml_tensor* v = project(ctx, h, L.self_v_w);
    for (auto [src, cache] : {std::pair{k, kv.k_self}, std::pair{v, kv.v_self}}) {
      const size_t es = ggml_element_size(cache);
      ggml_tensor* dst = ggml_view_1d(ctx, cache, D * n, es * D * (int64_t(l) * kv.n_ctx + n_past));
      ggml_build_forward_expand(g->graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, src, D * n), dst));
    }
    // The copies are in the graph before these reads, and nodes run in graph order.
    ggml_tensor* ks = block_heads(ctx, self_block(ctx, kv.k_self, kv, l, 1, D), n_kv, d);
    ggml_tensor* vs = block_heads(ctx, self_block(ctx, kv.v_self, kv, l, 1, D), n_kv, d);
    x = graph::add_residual(ctx, x, project(ctx, attend(ctx, q, ks, vs, mask, d, flash), L.self_out_w));
    x = graph::add_residual(ctx, x, cache_cross_attention(ctx, norm(ctx, x, L.cross_norm_w), L, kv, l, T_enc, d, flash));
    x = graph::add_residual(ctx, x, gated_ffn(ctx, norm(ctx, x, L.ffn_norm_w), L));
    g->layers.push_back(tap(x, "dec.block.%d.out", l));
  }
  ggml_tensor* raw = g->tap_logits_raw = logits(ctx, x, w, &g->tap_before_head, tap);
  if (!argmax) {
    g->out = g->tap_logits = tap(ggml_log(ctx, ggml_soft_max(ctx, raw)), "dec.logits");
    ggml_set_output(g->out);
    ggml_build_forward_expand(g->graph, g->out);
    return;
  }
  g->out = raw;
  ggml_set_output(raw);
  ggml_tensor* last = raw;
  if (n > 1) last = ggml_cont(ctx, ggml_view_1d(ctx, raw, raw->ne[0], raw->nb[1] * (n - 1)));
  g->argmax = set_name(ggml_argmax(ctx, last), "dec.argmax");
  ggml_set_output(g->argmax);
  ggml_build_forward_expand(g->graph, g->argmax);
}

void build_step_graph(StepGraph* g, ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                      const KvCache& kv, int max_n_kv, int T_enc, bool flash) {
  *g = StepGraph{};
  if (ctx == nullptr || max_n_kv < 1 || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return;
  }
  if (max_n_kv > kv.n_ctx) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
    return;
  }
  if (kv.T != T_enc) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine step: cache holds %d cross rows, not T_enc=%d", kv.T, T_enc);
    return;
  }
  const int64_t D = hp.dec.d_model;
  g->token_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
  g->pos_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
  g->kv_idx = input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
  g->mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
  g->max_n_kv = max_n_kv;
  g->graph = new_graph(ctx, 8192, "moonshine step");
  if (g->graph == nullptr) return;
  const AttentionDims d = attention_dims(hp.dec.d_model, hp.dec.n_heads, hp);
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g->token_id);
  for (int l = 0; l < int(w.dec_layers.size()); ++l) {
    const DecoderLayer& L = w.dec_layers[size_t(l)];
    ggml_tensor* h = norm(ctx, x, L.self_norm_w);
    ggml_tensor* q = heads(ctx, rotate(ctx, as_heads(ctx, project(ctx, h, L.self_q_w), d), g->pos_id, d, hp));
    ggml_tensor* k = rotate(ctx, as_heads(ctx, project(ctx, h, L.self_k_w), d), g->pos_id, d, hp);
    ggml_tensor* v = project(ctx, h, L.self_v_w);
    auto scatter = [&](ggml_tensor* cache, ggml_tensor* row) {
      ggml_tensor* set = ggml_set_rows(ctx, self_block(ctx, cache, kv, l, 1, D), ggml_reshape_3d(ctx, row, D, 1, 1),
                                       g->kv_idx);
      return block_heads(ctx, set, max_n_kv, d);
    };
    ggml_tensor* ks = scatter(kv.k_self, k);
    ggml_tensor* vs = scatter(kv.v_self, v);
    x = graph::add_residual(ctx, x, project(ctx, attend(ctx, q, ks, vs, g->mask, d, flash), L.self_out_w));
    x = graph::add_residual(ctx, x, cache_cross_attention(ctx, norm(ctx, x, L.cross_norm_w), L, kv, l, T_enc, d, flash));
    x = graph::add_residual(ctx, x, gated_ffn(ctx, norm(ctx, x, L.ffn_norm_w), L));
  }
  g->argmax = set_name(ggml_argmax(ctx, logits(ctx, x, w, nullptr, Tap{})), "step.argmax");
  ggml_set_output(g->argmax);
  ggml_build_forward_expand(g->graph, g->argmax);
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                          const KvCache& kv, int T, int B) {
  CrossKvGraph g;
  if (ctx == nullptr || T < 1 || B < 1 || kv.k_cross == nullptr || kv.T != T || kv.B != B) return g;
  const int64_t D = hp.dec.d_model;
  g.encoder_out = input(ctx, GGML_TYPE_F32, D, T, B, 1, "dec.encoder_out");
  ggml_tensor* enc = ggml_reshape_3d(ctx, g.encoder_out, D, T, B);
  g.graph = new_graph(ctx, 8192, "moonshine cross_kv(batched)");
  if (g.graph == nullptr) return g;
  copy_cross_kv(ctx, g.graph, w, kv, enc, false,
                [&](ggml_tensor* cache, size_t l) { return graph::batched_layer(ctx, cache, D, T, B, int(l)); });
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
  if (max_n_kv > kv.n_ctx || kv.T != T || kv.B != B || kv.k_self == nullptr) return;
  const int64_t D = hp.dec.d_model;
  g->token_ids = input(ctx, GGML_TYPE_I32, B, 1, 1, 1, "step.token_ids");
  g->pos_ids = input(ctx, GGML_TYPE_I32, B, 1, 1, 1, "step.pos_ids");
  g->kv_idx = input(ctx, GGML_TYPE_I64, 1, B, 1, 1, "step.kv_idx");
  g->self_mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B, "step.self_mask");
  g->cross_mask = input(ctx, GGML_TYPE_F16, T, 1, 1, B, "step.cross_mask");
  ggml_set_output(g->cross_mask);  // uploaded once per graph: its memory must outlive every step
  g->max_n_kv = max_n_kv;
  g->B = B;
  g->graph = new_graph(ctx, 16384, "moonshine step(batched)");
  if (g->graph == nullptr) return;
  const AttentionDims d = attention_dims(hp.dec.d_model, hp.dec.n_heads, hp);
  // [D, B] -> [hd, 1, H, B] (one query per utterance).
  auto queries = [&](ggml_tensor* y) { return ggml_cont(ctx, graph::batched_queries(ctx, y, d.hd, d.H)); };
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g->token_ids);  // [D, B]
  for (int l = 0; l < int(w.dec_layers.size()); ++l) {
    const DecoderLayer& L = w.dec_layers[size_t(l)];
    ggml_tensor* h = norm(ctx, x, L.self_norm_w);
    ggml_tensor* q = rotate(ctx, as_heads(ctx, project(ctx, h, L.self_q_w), d), g->pos_ids, d, hp);  // [hd, H, B]
    ggml_tensor* k = rotate(ctx, as_heads(ctx, project(ctx, h, L.self_k_w), d), g->pos_ids, d, hp);
    ggml_tensor* v = project(ctx, h, L.self_v_w);
    auto scatter = [&](ggml_tensor* cache, ggml_tensor* rows) {
      return graph::batched_write_rows(ctx, self_block(ctx, cache, kv, l, B, D), rows, g->kv_idx, max_n_kv, d.hd, d.H);
    };
    ggml_tensor* ks = scatter(kv.k_self, ggml_cont(ctx, k));
    ggml_tensor* vs = scatter(kv.v_self, v);
    ggml_tensor* o = attend(ctx, queries(q), ks, vs, g->self_mask, d, true);
    x = graph::add_residual(ctx, x, project(ctx, o, L.self_out_w));
    auto cross_block = [&](ggml_tensor* cache) { return graph::batched_layer(ctx, cache, D, T, B, l); };
    ggml_tensor* cq = queries(project(ctx, norm(ctx, x, L.cross_norm_w), L.cross_q_w));
    ggml_tensor* ck = block_heads(ctx, cross_block(kv.k_cross), T, d);
    ggml_tensor* cv = block_heads(ctx, cross_block(kv.v_cross), T, d);
    x = graph::add_residual(ctx, x, project(ctx, attend(ctx, cq, ck, cv, g->cross_mask, d, true), L.cross_out_w));
    x = graph::add_residual(ctx, x, gated_ffn(ctx, norm(ctx, x, L.ffn_norm_w), L));
  }
  g->argmax = set_name(ggml_argmax(ctx, logits(ctx, x, w, nullptr, Tap{})), "step.argmax");
  ggml_set_output(g->argmax);
  ggml_build_forward_expand(g->graph, g->argmax);
}

}  // namespace vocrin::moonshine
