// Whisper compute graphs: encoder, full decoder, cross-attention projection, cached decoder and
// the single-token step.
#include <cmath>
#include <cstdio>

#include "core/debug_dump.h"
#include "core/graph_blocks.h"
#include "core/logging.h"
#include "ggml_ext/attention.h"
#include "ggml_ext/conv.h"
#include "ggml_ext/gelu.h"
#include "ggml_ext/layer_norm.h"
#include "ggml_ext/linear.h"
#include "whisper/whisper.h"

namespace vocrin::whisper {
namespace {

using vocrin::graph::set_name;

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return vocrin::ggml_ext::layer_norm_supported(x, w, b) ? vocrin::ggml_ext::layer_norm(ctx, x, w, b, 1e-5f)
                                                          : vocrin::graph::layer_norm(ctx, x, w, b);
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return vocrin::ggml_ext::linear_supported(x, w, b) ? vocrin::ggml_ext::linear(ctx, x, w, b)
                                                      : vocrin::graph::linear(ctx, x, w, b);
}

ggml_tensor* keep(ggml_tensor* t, const char* name) {
  set_name(t, name);
  return vocrin::debug::keep_for_dump(t);
}

ggml_tensor* mask_f16(ggml_context* ctx, ggml_tensor* m) {
  if (m == nullptr || m->type == GGML_TYPE_F16) return m;
  return ggml_cast(ctx, m, GGML_TYPE_F16);
}

// q [hd, Tq, H], k and v [hd, Tk, H] (any strides); result [E, Tq].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    int64_t hd, int64_t H, bool flash) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const int64_t Tq = q->ne[1];
  if (flash && vocrin::ggml_ext::attention_supported(q, k, v, mask))
    return ggml_reshape_2d(ctx, vocrin::ggml_ext::attention(ctx, q, k, v, scale), hd * H, Tq);
  if (flash) {
    ggml_tensor* o = ggml_flash_attn_ext(ctx, ggml_cont(ctx, q), ggml_cont(ctx, k), ggml_cont(ctx, v), mask, scale,
                                         0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
    return ggml_reshape_2d(ctx, o, hd * H, Tq);  // [hd, H, Tq]
  }
  ggml_tensor* s = ggml_mul_mat(ctx, k, q);  // [Tk, Tq, H]
  ggml_mul_mat_set_prec(s, GGML_PREC_F32);
  ggml_tensor* p = ggml_soft_max_ext(ctx, s, mask, scale, 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, hd, H]
  ggml_tensor* o = ggml_mul_mat(ctx, vt, p);                            // [hd, Tq, H]
  o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                // [hd, H, Tq]
  return ggml_reshape_2d(ctx, o, hd * H, Tq);
}

// gelu(conv(x) + b) for x [C, T] (a row per frame), as [E, T / stride]
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride) {
  if (vocrin::ggml_ext::conv1d_k3_supported(x, w, b, stride))
    return vocrin::ggml_ext::gelu_erf(ctx, vocrin::ggml_ext::conv1d_k3(ctx, x, w, b, stride));
  const int64_t E = w->ne[2];
  ggml_tensor* y = vocrin::graph::conv1d(ctx, w, ggml_cont(ctx, ggml_transpose(ctx, x)), stride, 1, 1);  // [T', E, 1]
  y = vocrin::ggml_ext::gelu_erf(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, E)));
  return ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, y, y->ne[0], E)));
}

// x [E, T] -> [hd, T, H]
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t H) {
  return ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, H, x->ne[1]), 0, 2, 1, 3);
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, ggml_tensor* qw, ggml_tensor* qb,
                       ggml_tensor* kw, ggml_tensor* vw, ggml_tensor* vb, ggml_tensor* ow, ggml_tensor* ob,
                       ggml_tensor* mask, int64_t H, bool flash) {
  const int64_t E = x->ne[0], hd = E / H;
  ggml_tensor* q = heads(ctx, linear(ctx, x, qw, qb), hd, H);
  ggml_tensor* k = heads(ctx, linear(ctx, src, kw, nullptr), hd, H);
  ggml_tensor* v = heads(ctx, linear(ctx, src, vw, vb), hd, H);
  return linear(ctx, attend(ctx, q, k, v, mask, hd, H, flash), ow, ob);
}

ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* nw, ggml_tensor* nb, ggml_tensor* w1,
                 ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) {
  ggml_tensor* h = layer_norm(ctx, x, nw, nb);
  return linear(ctx, vocrin::ggml_ext::gelu_erf(ctx, linear(ctx, h, w1, b1)), w2, b2);
}

// Layer l's rows of a cache tensor as [hd, rows, H].
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, int64_t E, int64_t H, int64_t rows,
                         int64_t block_rows, int l) {
  const size_t es = ggml_element_size(cache);
  const int64_t hd = E / H;
  return ggml_view_3d(ctx, cache, hd, rows, H, es * E, es * hd, es * E * block_rows * l);
}

int cross_rows(const KvCache& kv, int T_enc) { return kv.T_enc_padded > 0 ? kv.T_enc_padded : T_enc; }

ggml_tensor* cache_cross_attention(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L, const KvCache& kv,
                                   int l, int R, ggml_tensor* mask, int64_t H, bool flash) {
  const int64_t E = x->ne[0], hd = E / H;
  ggml_tensor* q = heads(ctx, linear(ctx, x, L.cross_q_w, L.cross_q_b), hd, H);
  ggml_tensor* k = cache_heads(ctx, kv.k_cross, E, H, R, R, l);
  ggml_tensor* v = cache_heads(ctx, kv.v_cross, E, H, R, R, l);
  return linear(ctx, attend(ctx, q, k, v, mask, hd, H, flash), L.cross_out_w, L.cross_out_b);
}

ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* who) {
  ggml_cgraph* g = ggml_new_graph_custom(ctx, nodes, false);
  if (g == nullptr) log_printf(VOCRIN_LOG_ERROR, "%s: ggml_new_graph_custom failed", who);
  return g;
}

// Final norm, tied head and (unless raw) log-softmax.
// A cached decoder layer's self-attention projections of x (query split into heads).
struct SelfProjections {
  ggml_tensor *q, *k, *v;
};
SelfProjections self_projections(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L, int64_t hd, int64_t H) {
  ggml_tensor* h = layer_norm(ctx, x, L.self_norm_w, L.self_norm_b);
  return {heads(ctx, linear(ctx, h, L.self_q_w, L.self_q_b), hd, H), linear(ctx, h, L.self_k_w, nullptr),
          linear(ctx, h, L.self_v_w, L.self_v_b)};
}

// The rest of a cached decoder layer once its self-attention `attn` is known: output projection
// and residual, cross-attention over the cache, feed-forward.
ggml_tensor* cached_layer_rest(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attn, const DecoderLayer& L,
                               const KvCache& kv, int l, int R, ggml_tensor* cross_mask, int64_t H, bool flash) {
  x = ggml_add(ctx, x, linear(ctx, attn, L.self_out_w, L.self_out_b));
  ggml_tensor* h = layer_norm(ctx, x, L.cross_norm_w, L.cross_norm_b);
  x = ggml_add(ctx, x, cache_cross_attention(ctx, h, L, kv, l, R, cross_mask, H, flash));
  return ggml_add(ctx, x, ffn(ctx, x, L.ffn_norm_w, L.ffn_norm_b, L.fc1_w, L.fc1_b, L.fc2_w, L.fc2_b));
}

ggml_tensor* head(ggml_context* ctx, ggml_tensor* x, const WhisperWeights& w, DecoderTaps* taps, bool raw_only,
                  bool mark) {
  ggml_tensor* h = layer_norm(ctx, x, w.dec_norm_w, w.dec_norm_b);
  set_name(h, "dec.out_before_head");
  ggml_tensor* logits = ggml_mul_mat(ctx, w.token_embd, h);
  if (w.token_embd->type != GGML_TYPE_F32) ggml_mul_mat_set_prec(logits, GGML_PREC_F32);
  set_name(logits, "dec.logits_raw");
  if (mark) {
    vocrin::debug::keep_for_dump(h);
    vocrin::debug::keep_for_dump(logits);
  }
  taps->before_head = h;
  taps->logits_raw = logits;
  if (raw_only) return logits;
  ggml_tensor* lp = ggml_log(ctx, ggml_soft_max(ctx, logits));
  set_name(lp, "dec.logits");
  taps->logits = lp;
  return lp;
}

}  // namespace

void build_encoder_graph(EncoderGraph* g, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                         int T, bool flash) {
  *g = EncoderGraph{};
  if (ctx == nullptr || T < 1) {
    log_printf(VOCRIN_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), T);
    return;
  }
  if (T % 2 != 0) {
    log_printf(VOCRIN_LOG_ERROR,
               "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)", T);
    return;
  }
  const int T_enc = T / 2;
  if (T_enc > hp.enc.max_source_positions) {
    log_printf(VOCRIN_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T_enc,
               hp.enc.max_source_positions);
    return;
  }
  const int64_t E = hp.enc.d_model;
  ggml_tensor* mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc.num_mel_bins, T);
  set_name(mel, "enc.mel.in");
  ggml_set_input(mel);
  g->mel = g->tap_mel = vocrin::debug::keep_for_dump(mel);

  ggml_tensor* x = conv_gelu(ctx, mel, w.conv0_w, w.conv0_b, 1);  // [E, T]
  g->tap_conv1 = keep(x, "enc.conv1.out");
  x = conv_gelu(ctx, x, w.conv1_w, w.conv1_b, 2);  // [E, T_enc]
  g->tap_conv2 = keep(x, "enc.conv2.out");
  ggml_tensor* pos = T_enc == hp.enc.max_source_positions
                         ? w.enc_pos_emb
                         : ggml_view_2d(ctx, w.enc_pos_emb, E, T_enc, w.enc_pos_emb->nb[1], 0);
  g->tap_pos = keep(pos, "enc.pos_emb");
  x = ggml_add(ctx, x, pos);
  g->tap_embed = keep(x, "enc.embed.out");

  const int64_t H = hp.enc.n_heads;
  char name[64];
  for (size_t i = 0; i < w.enc_layers.size(); ++i) {
    const EncoderLayer& L = w.enc_layers[i];
    ggml_tensor* h = layer_norm(ctx, x, L.attn_norm_w, L.attn_norm_b);
    x = ggml_add(ctx, x, attention(ctx, h, h, L.q_w, L.q_b, L.k_w, L.v_w, L.v_b, L.out_w, L.out_b, nullptr, H, flash));
    x = ggml_add(ctx, x, ffn(ctx, x, L.ffn_norm_w, L.ffn_norm_b, L.fc1_w, L.fc1_b, L.fc2_w, L.fc2_b));
    std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
    keep(x, name);
    g->layers.push_back(x);
    if (i == 0) g->tap_first = x;
    g->tap_last = x;
  }
  x = layer_norm(ctx, x, w.enc_norm_w, w.enc_norm_b);
  set_name(x, "enc.final");
  ggml_set_output(x);
  g->out = g->tap_final = x;
  g->graph = new_graph(ctx, 8192, "whisper encoder");
  if (g->graph != nullptr) ggml_build_forward_expand(g->graph, x);
}

void build_decoder_graph(DecoderGraph* g, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                         int S, int T_enc, bool flash) {
  *g = DecoderGraph{};
  if (ctx == nullptr || S < 1 || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
               static_cast<void*>(ctx), S, T_enc);
    return;
  }
  if (S > hp.dec.max_target_positions) {
    log_printf(VOCRIN_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", S,
               hp.dec.max_target_positions);
    return;
  }
  const int64_t E = hp.dec.d_model, H = hp.dec.n_heads;
  g->token_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, S);
  set_name(g->token_ids, "dec.token_ids");
  ggml_set_input(g->token_ids);
  g->encoder_out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T_enc);
  set_name(g->encoder_out, "dec.encoder_out");
  ggml_set_input(g->encoder_out);
  ggml_tensor* mask = nullptr;
  if (S >= 2) {
    g->causal_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, S, S);
    set_name(g->causal_mask, "dec.causal_mask");
    ggml_set_input(g->causal_mask);
    mask = mask_f16(ctx, g->causal_mask);
  }
  ggml_tensor* tok = ggml_get_rows(ctx, w.token_embd, g->token_ids);
  g->taps.token_emb = keep(tok, "dec.token_emb");
  ggml_tensor* pos = S == hp.dec.max_target_positions
                         ? w.dec_pos_emb
                         : ggml_view_2d(ctx, w.dec_pos_emb, E, S, w.dec_pos_emb->nb[1], 0);
  g->taps.pos_emb = keep(pos, "dec.pos_emb");
  ggml_tensor* x = ggml_add(ctx, tok, pos);
  g->taps.embed_sum = keep(x, "dec.embed_sum");
  char name[64];
  for (size_t i = 0; i < w.dec_layers.size(); ++i) {
    const DecoderLayer& L = w.dec_layers[i];
    ggml_tensor* h = layer_norm(ctx, x, L.self_norm_w, L.self_norm_b);
    x = ggml_add(ctx, x,
                 attention(ctx, h, h, L.self_q_w, L.self_q_b, L.self_k_w, L.self_v_w, L.self_v_b, L.self_out_w,
                           L.self_out_b, mask, H, flash));
    h = layer_norm(ctx, x, L.cross_norm_w, L.cross_norm_b);
    x = ggml_add(ctx, x,
                 attention(ctx, h, g->encoder_out, L.cross_q_w, L.cross_q_b, L.cross_k_w, L.cross_v_w, L.cross_v_b,
                           L.cross_out_w, L.cross_out_b, nullptr, H, flash));
    x = ggml_add(ctx, x, ffn(ctx, x, L.ffn_norm_w, L.ffn_norm_b, L.fc1_w, L.fc1_b, L.fc2_w, L.fc2_b));
    std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
    keep(x, name);
    g->layers.push_back(x);
  }
  ggml_tensor* out = head(ctx, x, w, &g->taps, false, true);
  vocrin::debug::keep_for_dump(out);
  ggml_set_output(out);
  g->out = out;
  g->graph = new_graph(ctx, 8192, "whisper decoder");
  if (g->graph != nullptr) ggml_build_forward_expand(g->graph, out);
}

void build_cross_kv_graph(CrossKvGraph* g, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                          const KvCache& kv, ggml_tensor* encoder_out, int T_enc) {
  *g = CrossKvGraph{};
  if (ctx == nullptr || encoder_out == nullptr || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
               static_cast<void*>(ctx), static_cast<void*>(encoder_out), T_enc);
    return;
  }
  const int64_t E = hp.dec.d_model;
  ggml_tensor* enc = ggml_view_2d(ctx, encoder_out, E, T_enc, encoder_out->nb[1], 0);
  set_name(enc, "dec.encoder_out");
  g->encoder_out = enc;
  g->graph = new_graph(ctx, 4096, "whisper cross_kv");
  if (g->graph == nullptr) return;
  const int64_t R = cross_rows(kv, T_enc);
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    const DecoderLayer& L = w.dec_layers[l];
    ggml_tensor* k = linear(ctx, enc, L.cross_k_w, nullptr);
    ggml_tensor* v = linear(ctx, enc, L.cross_v_w, L.cross_v_b);
    const size_t ek = ggml_element_size(kv.k_cross), ev = ggml_element_size(kv.v_cross);
    ggml_tensor* kd = ggml_view_1d(ctx, kv.k_cross, E * T_enc, ek * l * E * R);
    ggml_tensor* vd = ggml_view_1d(ctx, kv.v_cross, E * T_enc, ev * l * E * R);
    ggml_build_forward_expand(g->graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, k, E * T_enc), kd));
    ggml_build_forward_expand(g->graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, v), E * T_enc), vd));
  }
}

void build_decoder_kv_graph(DecoderKvGraph* g, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                            const KvCache& kv, int n, int n_past, int T_enc, int P, bool raw_logits_only,
                            bool flash) {
  *g = DecoderKvGraph{};
  if (ctx == nullptr || n < 1 || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
               static_cast<void*>(ctx), n, T_enc);
    return;
  }
  const int n_kv = n + n_past;
  if (n_kv > kv.n_ctx) {
    log_printf(VOCRIN_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
    return;
  }
  int K = n_kv;
  if (P >= 2) {
    K = (n_kv + P - 1) / P * P;
    if (K < P) K = P;
    if (K > kv.n_ctx) K = kv.n_ctx;
  }
  const int R = cross_rows(kv, T_enc);
  const int64_t E = hp.dec.d_model, H = hp.dec.n_heads, hd = E / H;
  g->token_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
  set_name(g->token_ids, "dec.token_ids");
  ggml_set_input(g->token_ids);
  g->pos_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
  set_name(g->pos_ids, "dec.pos_ids");
  ggml_set_input(g->pos_ids);
  ggml_tensor* self_mask = nullptr;
  if (n > 1 || K > n_kv) {
    g->causal_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, n);
    set_name(g->causal_mask, "dec.causal_mask");
    ggml_set_input(g->causal_mask);
    self_mask = mask_f16(ctx, g->causal_mask);
  }
  ggml_tensor* cross_mask = nullptr;
  if (T_enc < R) {
    g->cross_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, R, n);
    set_name(g->cross_mask, "dec.cross_mask");
    ggml_set_input(g->cross_mask);
    cross_mask = mask_f16(ctx, g->cross_mask);
  }
  const bool mark = n_past == 0;
  auto tap = [&](ggml_tensor* t, const char* name) {
    set_name(t, name);
    return mark ? vocrin::debug::keep_for_dump(t) : t;
  };
  g->taps.token_emb = tap(ggml_get_rows(ctx, w.token_embd, g->token_ids), "dec.token_emb");
  g->taps.pos_emb = tap(ggml_get_rows(ctx, w.dec_pos_emb, g->pos_ids), "dec.pos_emb");
  ggml_tensor* x = tap(ggml_add(ctx, g->taps.token_emb, g->taps.pos_emb), "dec.embed_sum");
  g->graph = new_graph(ctx, 8192, "whisper decoder_kv");
  if (g->graph == nullptr) return;
  char name[64];
  for (size_t li = 0; li < w.dec_layers.size(); ++li) {
    const int l = static_cast<int>(li);
    const DecoderLayer& L = w.dec_layers[li];
    const auto [q, k, v] = self_projections(ctx, x, L, hd, H);
    const size_t ek = ggml_element_size(kv.k_self), ev = ggml_element_size(kv.v_self);
    const size_t off = static_cast<size_t>(E) * (static_cast<size_t>(l) * kv.n_ctx + n_past);
    ggml_tensor* kd = ggml_view_1d(ctx, kv.k_self, E * n, ek * off);
    ggml_tensor* vd = ggml_view_1d(ctx, kv.v_self, E * n, ev * off);
    ggml_tensor* kc = ggml_cpy(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, k), E * n), kd);
    ggml_tensor* vc = ggml_cpy(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, v), E * n), vd);
    ggml_build_forward_expand(g->graph, kc);
    ggml_build_forward_expand(g->graph, vc);
    ggml_tensor* ks = cache_heads(ctx, kv.k_self, E, H, K, kv.n_ctx, l);
    ggml_tensor* vs = cache_heads(ctx, kv.v_self, E, H, K, kv.n_ctx, l);
    // The copies above are in the graph before these reads, and nodes run in graph order.
    x = cached_layer_rest(ctx, x, attend(ctx, q, ks, vs, self_mask, hd, H, flash), L, kv, l, R, cross_mask, H, flash);
    std::snprintf(name, sizeof name, "dec.block.%d.out", l);
    tap(x, name);
    g->layers.push_back(x);
  }
  ggml_tensor* out = head(ctx, x, w, &g->taps, raw_logits_only, mark);
  ggml_set_output(out);
  g->out = out;
  ggml_build_forward_expand(g->graph, out);
}

void build_step_graph(StepGraph* g, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                      const KvCache& kv, int max_n_kv, int T_enc, bool flash) {
  *g = StepGraph{};
  if (ctx == nullptr || max_n_kv < 1 || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return;
  }
  if (max_n_kv > kv.n_ctx) {
    log_printf(VOCRIN_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
    return;
  }
  const int R = cross_rows(kv, T_enc);
  const int64_t E = hp.dec.d_model, H = hp.dec.n_heads, hd = E / H;
  auto input = [&](ggml_type t, int64_t n0, int64_t n1, const char* name) {
    ggml_tensor* x = ggml_new_tensor_2d(ctx, t, n0, n1);
    set_name(x, name);
    ggml_set_input(x);
    return x;
  };
  g->token_id = input(GGML_TYPE_I32, 1, 1, "step.token_id");
  g->pos_id = input(GGML_TYPE_I32, 1, 1, "step.pos_id");
  g->kv_idx = input(GGML_TYPE_I64, 1, 1, "step.kv_idx");
  g->mask = input(GGML_TYPE_F16, max_n_kv, 1, "step.mask");
  ggml_tensor* cross_mask = nullptr;
  if (T_enc < R) {
    g->cross_mask = input(GGML_TYPE_F32, R, 1, "step.cross_mask");
    cross_mask = mask_f16(ctx, g->cross_mask);
  }
  g->max_n_kv = max_n_kv;
  g->graph = new_graph(ctx, 8192, "whisper step");
  if (g->graph == nullptr) return;
  ggml_tensor* tid = ggml_reshape_1d(ctx, g->token_id, 1);
  ggml_tensor* pid = ggml_reshape_1d(ctx, g->pos_id, 1);
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, tid), ggml_get_rows(ctx, w.dec_pos_emb, pid));
  for (size_t li = 0; li < w.dec_layers.size(); ++li) {
    const int l = static_cast<int>(li);
    const DecoderLayer& L = w.dec_layers[li];
    const auto [q, k, v] = self_projections(ctx, x, L, hd, H);
    const size_t ek = ggml_element_size(kv.k_self), ev = ggml_element_size(kv.v_self);
    ggml_tensor* kb = ggml_view_2d(ctx, kv.k_self, E, kv.n_ctx, ek * E, ek * E * kv.n_ctx * l);
    ggml_tensor* vb = ggml_view_2d(ctx, kv.v_self, E, kv.n_ctx, ev * E, ev * E * kv.n_ctx * l);
    ggml_tensor* kc = ggml_set_rows(ctx, kb, k, g->kv_idx);
    ggml_tensor* vc = ggml_set_rows(ctx, vb, v, g->kv_idx);
    ggml_tensor* ks = ggml_view_3d(ctx, kc, hd, max_n_kv, H, ek * E, ek * hd, 0);
    ggml_tensor* vs = ggml_view_3d(ctx, vc, hd, max_n_kv, H, ev * E, ev * hd, 0);
    x = cached_layer_rest(ctx, x, attend(ctx, q, ks, vs, g->mask, hd, H, flash), L, kv, l, R, cross_mask, H, flash);
  }
  ggml_tensor* h = layer_norm(ctx, x, w.dec_norm_w, w.dec_norm_b);
  ggml_tensor* logits = ggml_mul_mat(ctx, w.token_embd, h);
  if (w.token_embd->type != GGML_TYPE_F32) ggml_mul_mat_set_prec(logits, GGML_PREC_F32);
  set_name(logits, "step.logits_raw");
  ggml_set_output(logits);
  g->logits = logits;
  ggml_build_forward_expand(g->graph, logits);
}

}  // namespace vocrin::whisper
