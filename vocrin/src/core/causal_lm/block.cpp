/*
 * Adds one transformer layer with a key-value cache to a ggml graph, for prefill, steps, chunks
 * and batches. Each variant normalises its input, lets project make queries, keys and values,
 * writes keys and values to the cache, attends to the cached rows and ends in finish. The calls
 * only record nodes, so each cache write is expanded into the graph before the attention that
 * reads it. block_prefill copies one contiguous run; the other paths scatter by row index.
 */
#include <cmath>

#include "core/causal_lm/causal_lm.h"
#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/feed_forward.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/blocks/rope.h"
#include "core/logging.h"

namespace vocrin::causal_lm {
namespace {

// Keys and values are flat, with G = hd * Hkv values per position, because the cache stores all
// heads of a position in one row. Queries are never cached and keep their heads apart.
struct Qkv {
  ggml_tensor* q;  // [hd, H, N]
  ggml_tensor* k;  // [G, N]
  ggml_tensor* v;  // [G, N]
};

graph::Rope rotary(const Hparams& hp, ggml_tensor* positions) {
  graph::Rope r;
  r.pos = positions;
  r.n_rot = hp.head_dim;
  r.style = graph::RopeStyle::half_split;
  r.theta = hp.rope_freq_base;
  r.n_ctx_orig = hp.n_ctx_orig;
  return r;
}

// h [d, N] projected to normed, rotated queries and keys and to values.
Qkv project(ggml_context* ctx, ggml_tensor* h, const LayerWeights& w, const Hparams& hp, ggml_tensor* positions) {
  // N comes from the input, so the same code serves one token, a chunk or a flattened batch.
  const int64_t N = h->ne[1], hd = hp.head_dim;
  const graph::Rope r = rotary(hp, positions);
  ggml_tensor* q = ggml_reshape_3d(ctx, graph::q8_linear(ctx, h, w.wq, nullptr), hd, hp.n_head, N);
  ggml_tensor* k = ggml_reshape_3d(ctx, graph::q8_linear(ctx, h, w.wk, nullptr), hd, hp.n_head_kv, N);
  // Applied after the split into heads, so each head's hd values are normalised on their own.
  // Layers without these weights skip the step.
  if (w.q_norm != nullptr) q = graph::rms_norm(ctx, q, w.q_norm, hp.rms_eps);
  if (w.k_norm != nullptr) k = graph::rms_norm(ctx, k, w.k_norm, hp.rms_eps);
  // Keys are rotated before they are cached, so later steps reuse them without knowing their
  // positions. Values are not rotated.
  q = graph::rope(ctx, q, r);
  k = graph::rope(ctx, k, r);
  ggml_tensor* v = graph::q8_linear(ctx, h, w.wv, nullptr);
  return {q, ggml_reshape_2d(ctx, k, hd * hp.n_head_kv, N), v};
}

graph::AttentionOptions attention_options(const Hparams& hp, bool flash) {
  graph::AttentionOptions o;
  o.n_heads = hp.n_head;
  o.n_kv_heads = hp.n_head_kv;
  o.flash = flash;
  o.scale = hp.attn_scale;
  return o;
}

// Elements before layer l, sequence s of the cache.
size_t region(const KvCache& c, int32_t layer, int32_t seq, int64_t G) {
  // The order is layer, sequence, position, then G values. With n_seq = 2, n_ctx = 100 and G = 8,
  // layer 1 sequence 1 starts at (2 + 1) * 100 * 8 = 2400. The result counts elements, so callers
  // multiply by the element size.
  return (size_t(layer) * size_t(c.n_seq) + size_t(seq)) * size_t(c.n_ctx) * size_t(G);
}

// n positions of a [G, rows] region (any base tensor) as [hd, n, Hkv].
ggml_tensor* heads_of(ggml_context* ctx, ggml_tensor* t, size_t offset_bytes, int64_t n, const Hparams& hp) {
  const size_t es = ggml_element_size(t);
  const int64_t hd = hp.head_dim, G = hd * hp.n_head_kv;
  // Swaps positions and heads by strides alone, without a copy: G elements to the next position,
  // hd to the next head. With hd = 4 and two heads, head 1 of position 3 starts at 3 * 8 + 4 = 28.
  return ggml_view_3d(ctx, t, hd, n, hp.n_head_kv, es * G, es * hd, offset_bytes);
}

// The layer's region (sequence 0) as rows of G values with x [G, N] set at `rows`; the first n_kv
// positions read back as [hd, n_kv, Hkv].
ggml_tensor* scatter(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cache_t, const KvCache& c, int32_t layer,
                     ggml_tensor* x, ggml_tensor* rows, int64_t n_kv, const Hparams& hp) {
  const int64_t G = x->ne[0];
  const size_t es = ggml_element_size(cache_t);
  // Covers all n_ctx rows and not just n_kv, so a row index may be anything below the cache's
  // capacity.
  ggml_tensor* layer_rows = ggml_view_2d(ctx, cache_t, G, c.n_ctx, es * G, es * region(c, layer, 0, G));
  // The result is a view of the cache, so the write happens in place and lasts beyond this graph.
  ggml_tensor* set = ggml_set_rows(ctx, layer_rows, x, rows);
  ggml_build_forward_expand(gf, set);
  // Reading through `set` and not through the cache tensor makes the attention depend on the
  // write.
  return heads_of(ctx, set, 0, n_kv, hp);
}

ggml_tensor* branch(ggml_context* ctx, ggml_tensor* y, const Hparams& hp) {
  // A scale of exactly 1 adds no node to the graph.
  return hp.residual_scale != 1.0f ? ggml_scale(ctx, y, hp.residual_scale) : y;
}

// Everything after the attention output o [H * hd, N]: residual, optional last position, SwiGLU.
ggml_tensor* finish(ggml_context* ctx, ggml_tensor* x, ggml_tensor* o, const LayerWeights& w, const Hparams& hp,
                    bool last_only) {
  x = ggml_add(ctx, x, branch(ctx, graph::q8_linear(ctx, o, w.wo, nullptr), hp));
  // Cut after attention, when every position has already passed its keys and values to the cache;
  // only the last one pays for the feed-forward. With five columns the view starts at 4 * nb[1].
  if (last_only && x->ne[1] > 1) x = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], x->nb[1] * size_t(x->ne[1] - 1));
  ggml_tensor* f = graph::rms_norm(ctx, x, w.ffn_norm, hp.rms_eps);
  if (w.ffn_norm_scale != nullptr) f = ggml_mul(ctx, f, w.ffn_norm_scale);
  graph::GatedFeedForwardWeights ff;
  ff.gate_up_w = w.gate_up;
  ff.halves = graph::GluHalves::gate_first;
  ff.down_w = w.ffn_down;
  // The residual takes `x` from before the norm; only the branch is scaled.
  return ggml_add(ctx, x, branch(ctx, graph::gated_feed_forward(ctx, f, ff, graph::Glu::swiglu, graph::q8_linear), hp));
}

// Queries [hd, H, N] as [hd, N, H] (permuted view).
ggml_tensor* query_heads(ggml_context* ctx, ggml_tensor* q) { return ggml_permute(ctx, q, 0, 2, 1, 3); }

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const Hparams& hp, bool flash) {
  return graph::attend(ctx, q, k, v, mask, attention_options(hp, flash));
}

// Shared by block_step and block_chunk, which differ only in how many columns `x` and `rows` have.
// It works on sequence 0 of the cache.
ggml_tensor* row_scatter_block(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                               const Hparams& hp, const KvCache& c, int32_t layer, int32_t n_kv, ggml_tensor* mask,
                               ggml_tensor* positions, ggml_tensor* rows, bool flash) {
  ggml_tensor* h = graph::rms_norm(ctx, x, w.attn_norm, hp.rms_eps);
  const Qkv p = project(ctx, h, w, hp, positions);
  ggml_tensor* ks = scatter(ctx, gf, c.k, c, layer, p.k, rows, n_kv, hp);
  ggml_tensor* vs = scatter(ctx, gf, c.v, c, layer, p.v, rows, n_kv, hp);
  return finish(ctx, x, attend(ctx, query_heads(ctx, p.q), ks, vs, mask, hp, flash), w, hp, false);
}

}  // namespace

ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                           const Hparams& hp, const KvCache& cache, int32_t layer, int32_t T, ggml_tensor* mask,
                           ggml_tensor* positions, const PrefillOptions& opt, int32_t n_seq) {
  (void)n_seq;  // the cache knows its sequences
  ggml_tensor* h = graph::rms_norm(ctx, x, w.attn_norm, hp.rms_eps);
  const Qkv p = project(ctx, h, w, hp, positions);
  const int64_t G = p.k->ne[0];
  // Prefill writes from the first row of the chosen sequence's region, so it replaces what the
  // first T rows held.
  const size_t at = region(cache, layer, opt.sequence, G);
  ggml_tensor* const src[2] = {p.k, p.v};
  ggml_tensor* const dst[2] = {cache.k, cache.v};
  for (int i = 0; i < 2; ++i) {
    const size_t es = ggml_element_size(dst[i]);
    ggml_tensor* slice = ggml_view_1d(ctx, dst[i], G * T, es * at);
    // ggml_cont packs the values so that they can be reshaped to one dimension, and ggml_cpy
    // converts them to the cache's type. The reshape needs G * T elements, so T must equal the
    // columns of `x`.
    ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, src[i]), G * T), slice));
  }
  // The copies are in the graph before these reads, and nodes run in graph order.
  ggml_tensor* ks = heads_of(ctx, cache.k, ggml_element_size(cache.k) * at, T, hp);
  // Each offset uses its own tensor's element size, as keys and values may be stored in different
  // types.
  ggml_tensor* vs = heads_of(ctx, cache.v, ggml_element_size(cache.v) * at, T, hp);
  return finish(ctx, x, attend(ctx, query_heads(ctx, p.q), ks, vs, mask, hp, opt.use_flash), w, hp, opt.last_only);
}

ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w, const Hparams& hp,
                        const KvCache& cache, int32_t layer, int32_t n_kv, ggml_tensor* mask, ggml_tensor* position,
                        ggml_tensor* row, bool use_flash) {
  return row_scatter_block(ctx, gf, x, w, hp, cache, layer, n_kv, mask, position, row, use_flash);
}

ggml_tensor* block_chunk(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                         const Hparams& hp, const KvCache& cache, int32_t layer, int32_t Tc, int32_t n_kv,
                         ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash) {
  (void)Tc;  // x's columns
  return row_scatter_block(ctx, gf, x, w, hp, cache, layer, n_kv, mask, positions, rows, use_flash);
}

namespace {

// T tokens of each of B sequences, x [d, T * B] (utterance-major), through the batched cache.
ggml_tensor* batched_block(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                           const Hparams& hp, const KvCache& c, int32_t layer, int64_t T, int64_t B, int64_t n_kv,
                           ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows) {
  const int64_t d = x->ne[0], hd = hp.head_dim, G = hd * hp.n_head_kv;
  // Flattened so that norms and projections see plain columns: with T = 3, token 2 of sequence 1
  // is column 1 * 3 + 2 = 5.
  x = ggml_reshape_2d(ctx, x, d, T * B);
  ggml_tensor* h = graph::rms_norm(ctx, x, w.attn_norm, hp.rms_eps);
  const Qkv p = project(ctx, h, w, hp, positions);
  ggml_tensor* const src[2] = {p.k, p.v};
  ggml_tensor* const dst[2] = {c.k, c.v};
  ggml_tensor* read[2];
  for (int i = 0; i < 2; ++i) {
    ggml_tensor* block = graph::batched_layer(ctx, dst[i], G, c.n_ctx, B, layer);  // [G, n_ctx, B]
    // The values regain their sequence dimension here, so each sequence's T rows go into its own
    // block of the cache, at the indices `rows` holds for it.
    ggml_tensor* set = ggml_set_rows(ctx, block, ggml_reshape_3d(ctx, src[i], G, T, B), rows);
    ggml_build_forward_expand(gf, set);
    read[i] = graph::batched_heads(ctx, set, n_kv, hd, hp.n_head_kv);  // [hd, n_kv, Hkv, B]
  }
  // The sequence becomes the fourth dimension, which attention treats as a batch, so no sequence
  // sees another's keys.
  ggml_tensor* q = ggml_permute(ctx, ggml_reshape_4d(ctx, p.q, hd, hp.n_head, T, B), 0, 2, 1, 3);  // [hd, T, H, B]
  // Flash is fixed to true because both callers turn the other case away before they get here.
  return finish(ctx, x, attend(ctx, q, read[0], read[1], mask, hp, true), w, hp, false);
}

}  // namespace

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                const Hparams& hp, const KvCache& cache, int32_t layer, int32_t n_kv, int32_t B,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash) {
  // The null return must be tested by the caller before it builds on the result. No node has been
  // added by then.
  if (!use_flash) {
    log_printf(VOCRIN_LOG_ERROR, "causal_lm block_step_batched: non-flash path unsupported");
    return nullptr;
  }
  // One token per sequence, so the result has B columns, one for each.
  return batched_block(ctx, gf, x, w, hp, cache, layer, 1, B, n_kv, mask, positions, rows);
}

ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const LayerWeights& w,
                                   const Hparams& hp, const KvCache& cache, int32_t layer, int32_t T, int32_t B,
                                   ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash) {
  if (!use_flash) {
    log_printf(VOCRIN_LOG_ERROR, "causal_lm block_prefill_batched: non-flash unsupported");
    return nullptr;
  }
  // T is passed twice, as the tokens per sequence and as the width read back, so attention covers
  // cache rows 0 to T - 1.
  ggml_tensor* y = batched_block(ctx, gf, x, w, hp, cache, layer, T, B, T, mask, positions, rows);
  // Restores the token and sequence dimensions that batched_block flattened.
  return ggml_reshape_3d(ctx, y, y->ne[0], T, B);
}

}  // namespace vocrin::causal_lm
