#pragma once
// Multi-head attention: scaled dot-product attention over split heads, self- and
// cross-attention, and attention through a key-value cache of rows per layer. Keys and values may
// have fewer heads than the queries (grouped heads: each serves n_heads / n_kv_heads consecutive
// query heads); queries and keys may be normed per head and rotated; heads may be zero-padded
// to a wider multiple for the products.
#include <ggml.h>

#include <cstdint>

#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/rope.h"
#include "core/graph/tap.h"

namespace vocrin::graph {

// The per-head norm of queries and keys, of head width weights.
enum class HeadNorm { none, rms, layer };

struct AttentionWeights {
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  // [hd] each, read with HeadNorm; a null weight or bias is left out.
  ggml_tensor *q_norm_w = nullptr, *q_norm_b = nullptr, *k_norm_w = nullptr, *k_norm_b = nullptr;
};

struct AttentionOptions {
  int64_t n_heads = 1;
  bool flash = false;         // fused attention (our kernel where it applies, else the stock one)
  LinearFn project = linear;  // the projections' product
  int64_t n_kv_heads = 0;     // key and value heads, dividing n_heads; 0: n_heads
  HeadNorm qk_norm = HeadNorm::none;
  float qk_norm_eps = 1e-6f;
  int64_t head_pad = 0;  // > 0: heads padded with zeros to a multiple of this (scale of the true width)
  Rope rope;             // self-attention forms: queries and keys rotated when rope.pos is set
  float scale = 0.0f;    // the score scale; 0: 1 / sqrt(head width)
};

// Key and value heads of the options.
inline int64_t kv_heads(const AttentionOptions& opt) { return opt.n_kv_heads > 0 ? opt.n_kv_heads : opt.n_heads; }

// x [E, T] -> [hd, T, H] (a permuted view).
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t H);

// softmax(q k^T / sqrt(hd) + mask) v for q [hd, Tq, H], k and v [hd, Tk, Hkv] (any strides);
// the mask (F16 with flash) is [Tk, Tq]. Result [hd * H, Tq]. With a fourth dimension B (one
// batch item each, mask [Tk, Tq, 1, B]) the result is [hd * H, Tq * B]. Without flash the mask may
// be one row for every query ([Tk, 1, 1, B], added to the scores before they are scaled).
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const AttentionOptions& opt);

// The options of unmasked fused attention over n_heads heads at `scale`, for attend().
inline AttentionOptions fused_attention(int64_t n_heads, float scale) {
  AttentionOptions o;
  o.n_heads = n_heads;
  o.flash = true;
  o.scale = scale;
  return o;
}

// Queries from x [E, Tq], keys and values from src [E, Tk], output projection; x == src is
// self-attention (the only form that rotates). The key projection has no bias when k_b is null.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, const AttentionWeights& w,
                       ggml_tensor* mask, const AttentionOptions& opt);
inline ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w, ggml_tensor* mask,
                                   const AttentionOptions& opt) {
  return attention(ctx, x, x, w, mask, opt);
}
inline ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, const AttentionWeights& w,
                                    ggml_tensor* mask, const AttentionOptions& opt) {
  return attention(ctx, x, src, w, mask, opt);
}

// One layer of a key-value cache: `k` and `v` hold layers of `rows` rows of G = n_kv_heads * hd
// values each.
struct KvLayer {
  ggml_tensor *k = nullptr, *v = nullptr;
  int64_t rows = 0;
  int layer = 0;
};

// The first `n` rows of the layer as [hd, n, H] (E = H * hd values a row).
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, const KvLayer& kv, int64_t E, int64_t H, int64_t n);

// Where a cached self-attention stores the new keys and values: from row `at` on (copies that
// the graph `gf` runs before the reads), or at the rows that the I64 tensor `rows` lists.
struct KvWrite {
  ggml_cgraph* gf = nullptr;
  int64_t at = 0;
  ggml_tensor* rows = nullptr;
};

// Self-attention of x [E, n] through the cache: projects q, k and v (keys normed and rotated as
// they are stored), writes k and v, attends over the first `n_read` rows with `mask`, then the
// output projection.
ggml_tensor* cached_self_attention(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w, const KvLayer& kv,
                                   const KvWrite& write, int64_t n_read, ggml_tensor* mask,
                                   const AttentionOptions& opt);

// A cache of layer blocks, each of B item blocks of `rows` rows of E values: layer `layer` as
// [E, rows, B].
ggml_tensor* batched_layer(ggml_context* ctx, ggml_tensor* cache, int64_t E, int64_t rows, int64_t B, int layer);
// The first n rows of each item of a [E, rows, B] block as [hd, n, H, B].
ggml_tensor* batched_heads(ggml_context* ctx, ggml_tensor* block, int64_t n, int64_t hd, int64_t H);
// The layer block with row x[:, b] of x [E, B] set at item b's row rows[0, b] (I64 [1, B]), read
// back as the first n rows of each item in heads [hd, n, H, B].
ggml_tensor* batched_write_rows(ggml_context* ctx, ggml_tensor* block, ggml_tensor* x, ggml_tensor* rows, int64_t n,
                                int64_t hd, int64_t H);
// One query per item: y of hd * H * B values ([hd * H, B] or [hd, H, B]) as [hd, 1, H, B] (a
// permuted view).
ggml_tensor* batched_queries(ggml_context* ctx, ggml_tensor* y, int64_t hd, int64_t H);

// Self-attention of one token per item, x [E, B], through a batched cache (layer blocks of B
// items, see batched_layer; `kv.rows` rows per item): item b's key and value go to its row
// rows[0, b] (I64 [1, B]) and its query attends over its first `n_read` rows with mask
// [n_read, 1, 1, B]; rotation at the positions rope.pos [B].
ggml_tensor* batched_cached_self_attention(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w,
                                           const KvLayer& kv, int64_t B, ggml_tensor* rows, int64_t n_read,
                                           ggml_tensor* mask, const AttentionOptions& opt);
// Cross-attention of one token per item over the first `n_read` rows of each item's cached keys
// and values (mask [n_read, 1, 1, B] or null).
ggml_tensor* batched_cached_cross_attention(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w,
                                            const KvLayer& kv, int64_t B, int64_t n_read, ggml_tensor* mask,
                                            const AttentionOptions& opt);

// The inputs of a step graph of B items over `cross_rows` cross rows per item: "step.token_ids"
// and "step.pos_ids" I32 [B], "step.kv_idx" I64 [1, B], "step.self_mask" F16 [max_n_kv, 1, 1, B]
// and "step.cross_mask" F16 [cross_rows, 1, 1, B], marked an output too (uploaded once per graph,
// its memory must outlive every step); `g` also records max_n_kv and B.
template <class StepGraph>
void batched_step_inputs(StepGraph* g, ggml_context* ctx, int max_n_kv, int cross_rows, int B) {
  g->token_ids = input(ctx, GGML_TYPE_I32, B, 1, 1, 1, "step.token_ids");
  g->pos_ids = input(ctx, GGML_TYPE_I32, B, 1, 1, 1, "step.pos_ids");
  g->kv_idx = input(ctx, GGML_TYPE_I64, 1, B, 1, 1, "step.kv_idx");
  g->self_mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B, "step.self_mask");
  g->cross_mask = input(ctx, GGML_TYPE_F16, cross_rows, 1, 1, B, "step.cross_mask");
  ggml_set_output(g->cross_mask);
  g->max_n_kv = max_n_kv;
  g->B = B;
}

// Cross-attention of x [E, n] over `n_read` cached rows of projected keys and values.
ggml_tensor* cached_cross_attention(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w, const KvLayer& kv,
                                    int64_t n_read, ggml_tensor* mask, const AttentionOptions& opt);

// Projects src [E, T] to keys and values and copies them into the layer's first T rows.
void fill_cross_cache(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* src, const AttentionWeights& w,
                      const KvLayer& kv, const AttentionOptions& opt);

}  // namespace vocrin::graph
