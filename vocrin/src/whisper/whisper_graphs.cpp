// Whisper compute graphs: encoder, full decoder, cross-attention projection, cached decoder and
// the single-token step.
#include <cmath>
#include <cstdio>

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
#include "ggml_ext/linear.h"
#include "whisper/whisper.h"

namespace vocrin::whisper {
namespace {

using vocrin::graph::input;
using vocrin::graph::layer_norm;
using vocrin::graph::new_graph;
using vocrin::graph::set_name;
using vocrin::graph::Tap;
using vocrin::graph::tied_logits;

// Lets callers fill plain F32 masks while attention gets F16. A null mask stays null, meaning that
// nothing is hidden.
ggml_tensor* mask_f16(ggml_context* ctx, ggml_tensor* m) {
  if (m == nullptr || m->type == GGML_TYPE_F16) return m;
  return ggml_cast(ctx, m, GGML_TYPE_F16);
}

graph::AttentionOptions attention_options(int64_t H, bool flash) { return {H, flash, graph::fused_linear}; }

// The null is the key bias: Whisper's key projection has none, in the encoder as in both decoder
// attentions. The overloads only translate field names, so the shared attention code can serve
// each layer type.
graph::AttentionWeights self_weights(const EncoderLayer& L) {
  return {L.q_w, L.q_b, L.k_w, nullptr, L.v_w, L.v_b, L.out_w, L.out_b};
}
graph::AttentionWeights self_weights(const DecoderLayer& L) {
  return {L.self_q_w, L.self_q_b, L.self_k_w, nullptr, L.self_v_w, L.self_v_b, L.self_out_w, L.self_out_b};
}
graph::AttentionWeights cross_weights(const DecoderLayer& L) {
  return {L.cross_q_w, L.cross_q_b, L.cross_k_w, nullptr, L.cross_v_w, L.cross_v_b, L.cross_out_w, L.cross_out_b};
}

// The hidden rows are spaced (see spaced_linear) when both products are ours.
template <typename Layer>
ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, const Layer& L) {
  ggml_tensor* h = layer_norm(ctx, x, L.ffn_norm_w, L.ffn_norm_b);
  // The fast path needs both products to be supported, and the second can be judged only once the
  // first has been built. If it fails, up is abandoned; nothing in the graph depends on it, so it
  // costs a few headers and no computation.
  if (ggml_ext::linear_supported(h, L.fc1_w, L.fc1_b)) {
    ggml_tensor* up = ggml_ext::spaced_linear(ctx, h, L.fc1_w, L.fc1_b, ggml_ext::Activation::gelu_erf);
    if (up->op == GGML_OP_VIEW && ggml_ext::linear_supported(up, L.fc2_w, L.fc2_b))
      return ggml_ext::linear(ctx, up, L.fc2_w, L.fc2_b);
  }
  const graph::FeedForwardWeights w{nullptr, nullptr, L.fc1_w, L.fc1_b, L.fc2_w, L.fc2_b};
  return graph::feed_forward(ctx, h, w, graph::Activation::gelu_erf, graph::fused_linear);
}

// Rows each layer occupies in the cross cache. The graph that writes the cache and those that read
// it must get the same number, since it sets where layer l begins. With 1000 encoder rows padded
// to 1500, layer 1 starts at row 1500 for all of them.
int cross_rows(const KvCache& kv, int T_enc) { return kv.T_enc_padded > 0 ? kv.T_enc_padded : T_enc; }

// The self cache keeps n_ctx rows for each layer however few are in use, so a layer's place does
// not move as the text grows.
graph::KvLayer self_cache(const KvCache& kv, int l) { return {kv.k_self, kv.v_self, kv.n_ctx, l}; }
graph::KvLayer cross_cache(const KvCache& kv, int R, int l) { return {kv.k_cross, kv.v_cross, R, l}; }

// A decoder layer: self-attention (by `self`, given the normed input), cross-attention (by
// `cross`), feed-forward, each with its residual.
template <typename Self, typename Cross>
ggml_tensor* decoder_layer(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L, Self self, Cross cross) {
  x = graph::add_residual(ctx, x, self(layer_norm(ctx, x, L.self_norm_w, L.self_norm_b)));
  x = graph::add_residual(ctx, x, cross(layer_norm(ctx, x, L.cross_norm_w, L.cross_norm_b)));
  // ffn applies its own norm, so x goes in as it is, unlike in the two attention steps.
  return graph::add_residual(ctx, x, ffn(ctx, x, L));
}

// A decoder layer through the key-value cache: self-attention over `n_read` rows of layer l after
// the write, cross-attention over the R cached encoder rows.
ggml_tensor* cached_decoder_layer(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L, const KvCache& kv, int l,
                                  const graph::KvWrite& write, int64_t n_read, ggml_tensor* self_mask, int R,
                                  ggml_tensor* cross_mask, const graph::AttentionOptions& opt) {
  // The two lambdas capture by reference, which works because decoder_layer calls them before it
  // returns.
  return decoder_layer(
      ctx, x, L,
      [&](ggml_tensor* h) {
        return graph::cached_self_attention(ctx, h, self_weights(L), self_cache(kv, l), write, n_read, self_mask, opt);
      },
      [&](ggml_tensor* h) {
        return graph::cached_cross_attention(ctx, h, cross_weights(L), cross_cache(kv, R, l), R, cross_mask, opt);
      });
}

// Final norm, tied head and (unless raw) log-softmax.
ggml_tensor* head(ggml_context* ctx, ggml_tensor* x, const WhisperWeights& w, DecoderTaps* taps, bool raw_only,
                  const Tap& tap) {
  ggml_tensor* h = tap(layer_norm(ctx, x, w.dec_norm_w, w.dec_norm_b), "dec.out_before_head");
  ggml_tensor* logits = tap(tied_logits(ctx, h, w.token_embd), "dec.logits_raw");
  // taps must not be null, as it is written without a check. The step graphs keep no taps and
  // build their own final norm and head.
  taps->before_head = h;
  taps->logits_raw = logits;
  // Leaves taps->logits unset. Greedy choice does not need the log-softmax, as it keeps the order
  // of a row's logits.
  if (raw_only) return logits;
  ggml_tensor* lp = tap(vocrin::graph::log_softmax(ctx, logits), "dec.logits");
  taps->logits = lp;
  return lp;
}

}  // namespace

// Describes the computation for T mel frames without running it; the caller allocates the graph
// and fills g->mel. On a bad argument *g is left in its default state and the reason is logged.
void build_encoder_graph(EncoderGraph* g, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                         int T, bool flash, const Tap& tap) {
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
  // The position table has no rows beyond max_source_positions. A full window of 3000 frames gives
  // 1500 positions after the stride of 2.
  if (T_enc > hp.enc.max_source_positions) {
    log_printf(VOCRIN_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T_enc,
               hp.enc.max_source_positions);
    return;
  }
  const int64_t E = hp.enc.d_model;
  ggml_tensor* mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc.num_mel_bins, T);
  ggml_set_input(mel);
  g->mel = g->tap_mel = tap(mel, "enc.mel.in");

  // Two convolutions (the second of stride 2), each with bias and GELU, to [E, T_enc].
  auto conv = [&](ggml_tensor* x, ggml_tensor* kw, ggml_tensor* kb, int stride) {
    // The special kernel takes the [channels, time] layout directly. The general convolution wants
    // time first, so x is transposed before it and back after it, and both ways return [E, T'].
    if (vocrin::ggml_ext::conv1d_k3_supported(x, kw, kb, stride))
      return vocrin::ggml_ext::conv1d_k3(ctx, x, kw, kb, stride, vocrin::ggml_ext::Activation::gelu_erf);
    x = graph::conv1d(ctx, kw, ggml_cont(ctx, ggml_transpose(ctx, x)), stride, 1, 1);  // [T', E, 1]
    // Shaped [1, E], the bias has one value per channel and broadcasts over time.
    x = vocrin::ggml_ext::gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, kb, 1, E)));
    return ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, x->ne[0], E)));
  };
  ggml_tensor* x = g->tap_conv1 = tap(conv(mel, w.conv0_w, w.conv0_b, 1), "enc.conv1.out");
  x = g->tap_conv2 = tap(conv(x, w.conv1_w, w.conv1_b, 2), "enc.conv2.out");
  // A shorter window uses the first T_enc rows of the table through a view, without a copy: 2000
  // frames take rows 0 to 999.
  ggml_tensor* pos = T_enc == hp.enc.max_source_positions
                         ? w.enc_pos_emb
                         : ggml_view_2d(ctx, w.enc_pos_emb, E, T_enc, w.enc_pos_emb->nb[1], 0);
  g->tap_pos = tap(pos, "enc.pos_emb");
  x = g->tap_embed = tap(ggml_add(ctx, x, pos), "enc.embed.out");

  const graph::AttentionOptions opt = attention_options(hp.enc.n_heads, flash);
  // The null mask lets every audio position attend to every other, before and after it.
  for (size_t i = 0; i < w.enc_layers.size(); ++i) {
    const EncoderLayer& L = w.enc_layers[i];
    x = graph::add_residual(
        ctx, x, graph::self_attention(ctx, layer_norm(ctx, x, L.attn_norm_w, L.attn_norm_b), self_weights(L), nullptr, opt));
    x = tap(graph::add_residual(ctx, x, ffn(ctx, x, L)), "enc.block.%d.out", int(i));
    g->layers.push_back(x);
    if (i == 0) g->tap_first = x;
    g->tap_last = x;
  }
  x = tap(layer_norm(ctx, x, w.enc_norm_w, w.enc_norm_b), "enc.final");
  // Marks the result so that the allocator does not reuse its memory for a later node.
  ggml_set_output(x);
  g->out = g->tap_final = x;
  // g->out is already set when this fails, so graph is the field that tells whether the build
  // succeeded.
  g->graph = new_graph(ctx, 8192, "whisper encoder");
  if (g->graph != nullptr) ggml_build_forward_expand(g->graph, x);
}

// Runs all S tokens in one pass without a cache, from position 0. It yields log-probabilities for
// each position, and every layer's output is kept in g->layers.
void build_decoder_graph(DecoderGraph* g, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                         int S, int T_enc, bool flash, const Tap& tap) {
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
  const int64_t E = hp.dec.d_model;
  g->token_ids = input(ctx, GGML_TYPE_I32, S, 1, 1, 1, "dec.token_ids");
  g->encoder_out = input(ctx, GGML_TYPE_F32, E, T_enc, 1, 1, "dec.encoder_out");
  ggml_tensor* mask = nullptr;
  // A single token has no later ones to hide, so causal_mask stays unset for S = 1 and the caller
  // must check it before writing.
  if (S >= 2) {
    g->causal_mask = input(ctx, GGML_TYPE_F32, S, S, 1, 1, "dec.causal_mask");
    mask = mask_f16(ctx, g->causal_mask);
  }
  g->taps.token_emb = tap(ggml_get_rows(ctx, w.token_embd, g->token_ids), "dec.token_emb");
  ggml_tensor* pos = S == hp.dec.max_target_positions
                         ? w.dec_pos_emb
                         : ggml_view_2d(ctx, w.dec_pos_emb, E, S, w.dec_pos_emb->nb[1], 0);
  g->taps.pos_emb = tap(pos, "dec.pos_emb");
  ggml_tensor* x = g->taps.embed_sum = tap(ggml_add(ctx, g->taps.token_emb, pos), "dec.embed_sum");
  const graph::AttentionOptions opt = attention_options(hp.dec.n_heads, flash);
  for (size_t i = 0; i < w.dec_layers.size(); ++i) {
    const DecoderLayer& L = w.dec_layers[i];
    // Cross-attention gets no mask, because encoder_out has exactly T_enc rows and no padding.
    x = decoder_layer(
        ctx, x, L, [&](ggml_tensor* h) { return graph::self_attention(ctx, h, self_weights(L), mask, opt); },
        [&](ggml_tensor* h) { return graph::cross_attention(ctx, h, g->encoder_out, cross_weights(L), nullptr, opt); });
    g->layers.push_back(tap(x, "dec.block.%d.out", int(i)));
  }
  ggml_tensor* out = head(ctx, x, w, &g->taps, false, tap);
  ggml_set_output(out);
  g->out = out;
  g->graph = new_graph(ctx, 8192, "whisper decoder");
  if (g->graph != nullptr) ggml_build_forward_expand(g->graph, out);
}

// Projects the encoder output to each decoder layer's keys and values and stores them in kv. Its
// result is that stored data, not an output tensor, and it has to run before a cached decoder
// graph reads the cross cache for the same audio.
void build_cross_kv_graph(CrossKvGraph* g, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                          const KvCache& kv, ggml_tensor* encoder_out, int T_enc) {
  *g = CrossKvGraph{};
  if (ctx == nullptr || encoder_out == nullptr || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
               static_cast<void*>(ctx), static_cast<void*>(encoder_out), T_enc);
    return;
  }
  const int64_t E = hp.dec.d_model;
  // A view of the first T_enc rows, so encoder_out may hold more. Its data must still be in place
  // when this graph runs.
  ggml_tensor* enc = ggml_view_2d(ctx, encoder_out, E, T_enc, encoder_out->nb[1], 0);
  set_name(enc, "dec.encoder_out");
  g->encoder_out = enc;
  g->graph = new_graph(ctx, 4096, "whisper cross_kv");
  if (g->graph == nullptr) return;
  // When R is larger than T_enc, the remaining rows of each layer get no data from this audio. The
  // decoder graphs build a cross mask for exactly that case.
  const int R = cross_rows(kv, T_enc);
  const graph::AttentionOptions opt = attention_options(hp.dec.n_heads, false);
  for (size_t l = 0; l < w.dec_layers.size(); ++l)
    graph::fill_cross_cache(ctx, g->graph, enc, cross_weights(w.dec_layers[l]), cross_cache(kv, R, int(l)), opt);
}

// Runs n new tokens behind n_past cached ones, so one function serves the prompt (n_past = 0) and
// later tokens. The self cache is written as part of the graph, and n_past is fixed at build time,
// so a later position needs a new graph.
void build_decoder_kv_graph(DecoderKvGraph* g, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                            const KvCache& kv, int n, int n_past, int T_enc, int P, bool raw_logits_only,
                            bool flash, const Tap& stage_tap) {
  *g = DecoderKvGraph{};
  if (ctx == nullptr || n < 1 || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
               static_cast<void*>(ctx), n, T_enc);
    return;
  }
  const int n_kv = n + n_past;
  if (!kv_rows_fit("whisper", n_kv, kv.n_ctx)) return;
  int K = n_kv;
  if (P >= 2) {
    // Rounds the rows read up to a multiple of P, so that neighbouring lengths share one shape:
    // with P = 32, 33 to 64 rows all read 64. The cap at n_ctx keeps the read inside the cache, so
    // with n_ctx = 50 the 37 rows become 50 and not 64.
    K = (n_kv + P - 1) / P * P;
    if (K < P) K = P;
    if (K > kv.n_ctx) K = kv.n_ctx;
  }
  const int R = cross_rows(kv, T_enc);
  g->token_ids = input(ctx, GGML_TYPE_I32, n, 1, 1, 1, "dec.token_ids");
  // Positions are an input because the first new token stands at n_past and not at row 0 of the
  // table.
  g->pos_ids = input(ctx, GGML_TYPE_I32, n, 1, 1, 1, "dec.pos_ids");
  ggml_tensor* self_mask = nullptr;
  // A mask is needed to hide later tokens of the same batch or padded rows that hold no valid
  // keys. One token at n_past = 5 without padding reads exactly its 6 rows, and causal_mask stays
  // unset.
  if (n > 1 || K > n_kv) {
    g->causal_mask = input(ctx, GGML_TYPE_F32, K, n, 1, 1, "dec.causal_mask");
    self_mask = mask_f16(ctx, g->causal_mask);
  }
  ggml_tensor* cross_mask = nullptr;
  // Hides the padded encoder rows from T_enc to R - 1. Without padding there is no such input, so
  // the caller has to test for it.
  if (T_enc < R) {
    g->cross_mask = input(ctx, GGML_TYPE_F32, R, n, 1, 1, "dec.cross_mask");
    cross_mask = mask_f16(ctx, g->cross_mask);
  }
  // Only the prompt pass keeps its stages for dumps.
  Tap tap = stage_tap;
  tap.keep = stage_tap.keep && n_past == 0;
  g->taps.token_emb = tap(ggml_get_rows(ctx, w.token_embd, g->token_ids), "dec.token_emb");
  g->taps.pos_emb = tap(ggml_get_rows(ctx, w.dec_pos_emb, g->pos_ids), "dec.pos_emb");
  ggml_tensor* x = g->taps.embed_sum = tap(ggml_add(ctx, g->taps.token_emb, g->taps.pos_emb), "dec.embed_sum");
  // Created before the layers, unlike in the encoder, because KvWrite carries the graph that the
  // cache writes belong to.
  g->graph = new_graph(ctx, 8192, "whisper decoder_kv");
  if (g->graph == nullptr) return;
  const graph::AttentionOptions opt = attention_options(hp.dec.n_heads, flash);
  const graph::KvWrite write{g->graph, n_past, nullptr};
  for (int l = 0; l < int(w.dec_layers.size()); ++l) {
    x = cached_decoder_layer(ctx, x, w.dec_layers[size_t(l)], kv, l, write, K, self_mask, R, cross_mask, opt);
    g->layers.push_back(tap(x, "dec.block.%d.out", l));
  }
  // With raw_logits_only the output holds unnormalised logits, otherwise log-probabilities, so a
  // caller must know which it asked for.
  ggml_tensor* out = head(ctx, x, w, &g->taps, raw_logits_only, tap);
  ggml_set_output(out);
  g->out = out;
  ggml_build_forward_expand(g->graph, out);
}

// Built once and run for many tokens. Nothing in it depends on the current position: the token,
// its position, the cache row to write and the mask are all inputs that the caller refreshes
// before each run.
void build_step_graph(StepGraph* g, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                      const KvCache& kv, int max_n_kv, int T_enc, bool flash) {
  *g = StepGraph{};
  if (ctx == nullptr || max_n_kv < 1 || T_enc < 1) {
    log_printf(VOCRIN_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return;
  }
  if (!kv_window_fits("whisper", max_n_kv, kv.n_ctx)) return;
  const int R = cross_rows(kv, T_enc);
  g->token_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
  g->pos_id = input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
  g->kv_idx = input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
  // Already F16, so the caller writes 16-bit values here, whereas the other graphs take F32 masks
  // and cast them. It exists in every step graph.
  g->mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
  ggml_tensor* cross_mask = nullptr;
  if (T_enc < R) {
    g->cross_mask = input(ctx, GGML_TYPE_F32, R, 1, 1, 1, "step.cross_mask");
    ggml_set_output(g->cross_mask);  // uploaded once per graph: no step may reuse its memory
    cross_mask = mask_f16(ctx, g->cross_mask);
  }
  g->max_n_kv = max_n_kv;
  g->graph = new_graph(ctx, 8192, "whisper step");
  if (g->graph == nullptr) return;
  ggml_tensor* tid = ggml_reshape_1d(ctx, g->token_id, 1);
  ggml_tensor* pid = ggml_reshape_1d(ctx, g->pos_id, 1);
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, tid), ggml_get_rows(ctx, w.dec_pos_emb, pid));
  const graph::AttentionOptions opt = attention_options(hp.dec.n_heads, flash);
  // In place of a graph and a fixed n_past, the write takes its row from kv_idx at run time, which
  // is what lets the graph be reused.
  const graph::KvWrite write{nullptr, 0, g->kv_idx};
  // Each step reads all max_n_kv rows, filled or not, so the mask has to hide those that hold no
  // token yet.
  for (int l = 0; l < int(w.dec_layers.size()); ++l)
    x = cached_decoder_layer(ctx, x, w.dec_layers[size_t(l)], kv, l, write, max_n_kv, g->mask, R, cross_mask, opt);
  // Raw logits without a log-softmax; the decoding rules normalise where they need to.
  ggml_tensor* logits = tied_logits(ctx, layer_norm(ctx, x, w.dec_norm_w, w.dec_norm_b), w.token_embd);
  set_name(logits, "step.logits_raw");
  ggml_set_output(logits);
  g->logits = logits;
  ggml_build_forward_expand(g->graph, logits);
}

// Fills the cross cache for B utterances of T rows each in one run. Invalid arguments or a missing
// cross cache give back g without a graph and without a log line, so the caller must test g.graph.
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                          const KvCache& kv, int T, int B) {
  CrossKvGraph g;
  if (ctx == nullptr || T < 1 || B < 1 || kv.k_cross == nullptr) return g;
  const int64_t E = hp.dec.d_model;
  g.encoder_out = input(ctx, GGML_TYPE_F32, E, T, B, 1, "dec.encoder_out");
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) return g;
  // Utterance b's rows follow b * T in each layer block, as they do in the input.
  ggml_tensor* src = ggml_reshape_2d(ctx, g.encoder_out, E, int64_t(T) * B);
  const graph::AttentionOptions opt = attention_options(hp.dec.n_heads, false);
  // Each layer takes T * B rows. With T = 1500 and B = 4, layer 1 starts at row 6000 and its
  // utterance 2 at row 9000. The batched step must be built with Tc equal to this T, or it would
  // read other rows.
  for (size_t l = 0; l < w.dec_layers.size(); ++l)
    graph::fill_cross_cache(ctx, g.graph, src, cross_weights(w.dec_layers[l]),
                            cross_cache(kv, T * B, int(l)), opt);
  return g;
}

// One token for each of B utterances per run, reusable like the single step since token, position
// and cache row are inputs. Except for the missing flash path, bad arguments return without a log
// line, so g->graph has to be checked.
void build_step_graph_batched(BatchedStepGraph* g, ggml_context* ctx, const WhisperWeights& w,
                              const WhisperHParams& hp, const KvCache& kv, int max_n_kv, int Tc, int B, bool flash) {
  *g = BatchedStepGraph{};
  if (ctx == nullptr || max_n_kv < 1 || Tc < 1 || B < 1) return;
  // The attention options below are fixed to flash, so the request is refused instead of being
  // silently changed.
  if (!flash) {
    log_printf(VOCRIN_LOG_ERROR, "whisper step(batched): requires flash path");
    return;
  }
  if (max_n_kv > kv.n_ctx || kv.k_self == nullptr) return;
  // hd is the width of one head, for example 512 / 8 = 64; the helpers split each row of E values
  // into H such parts.
  const int64_t E = hp.dec.d_model, H = hp.dec.n_heads, hd = E / H;
  graph::batched_step_inputs(g, ctx, max_n_kv, Tc, B);
  g->graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g->graph == nullptr) return;
  const graph::AttentionOptions opt = attention_options(H, true);
  // The batch is flattened to B ids, as get_rows takes a plain list here and returns one embedding
  // for each.
  ggml_tensor* tid = ggml_reshape_1d(ctx, g->token_ids, B);
  ggml_tensor* pid = ggml_reshape_1d(ctx, g->pos_ids, B);
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, tid), ggml_get_rows(ctx, w.dec_pos_emb, pid));
  for (int l = 0; l < int(w.dec_layers.size()); ++l) {
    const DecoderLayer& L = w.dec_layers[size_t(l)];
    const graph::AttentionWeights sw = self_weights(L), cw = cross_weights(L);
    x = decoder_layer(
        ctx, x, L,
        [&](ggml_tensor* h) {
          ggml_tensor* q = graph::batched_queries(ctx, opt.project(ctx, h, sw.q_w, sw.q_b), hd, H);
          // Each utterance's new key and value row goes to its own cache row.
          auto scatter = [&](ggml_tensor* cache, ggml_tensor* row) {
            // Within a layer's block every utterance owns n_ctx rows of its own. The helper's
            // result is what attention reads, so the graph orders this step's write before the
            // read and the token sees its own key and value.
            return graph::batched_write_rows(ctx, graph::batched_layer(ctx, cache, E, kv.n_ctx, B, l), row, g->kv_idx,
                                             max_n_kv, hd, H);
          };
          ggml_tensor* ks = scatter(kv.k_self, opt.project(ctx, h, sw.k_w, sw.k_b));
          ggml_tensor* vs = scatter(kv.v_self, opt.project(ctx, h, sw.v_w, sw.v_b));
          return opt.project(ctx, graph::attend(ctx, q, ks, vs, g->self_mask, opt), sw.out_w, sw.out_b);
        },
        [&](ggml_tensor* h) {
          ggml_tensor* q = graph::batched_queries(ctx, opt.project(ctx, h, cw.q_w, cw.q_b), hd, H);
          // The cross rows were stored by the batched cross graph and are just read here. Tc and B
          // fix both the layer's start and each utterance's share.
          ggml_tensor* ks = graph::batched_heads(ctx, graph::batched_layer(ctx, kv.k_cross, E, Tc, B, l), Tc, hd, H);
          ggml_tensor* vs = graph::batched_heads(ctx, graph::batched_layer(ctx, kv.v_cross, E, Tc, B, l), Tc, hd, H);
          return opt.project(ctx, graph::attend(ctx, q, ks, vs, g->cross_mask, opt), cw.out_w, cw.out_b);
        });
  }
  // The same weights as in the single step serve all utterances; the logits stay unnormalised, one
  // set for each.
  ggml_tensor* logits = tied_logits(ctx, layer_norm(ctx, x, w.dec_norm_w, w.dec_norm_b), w.token_embd);
  set_name(logits, "step.logits_raw_b");
  ggml_set_output(logits);
  g->logits = logits;
  ggml_build_forward_expand(g->graph, logits);
}

}  // namespace vocrin::whisper
