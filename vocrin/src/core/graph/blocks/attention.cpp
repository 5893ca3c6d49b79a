#include "core/graph/blocks/attention.h"

#include <cmath>

#include "ggml_ext/attention.h"
#include "ggml_ext/linear.h"

namespace vocrin::graph {

ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t H) {
  return ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, H, x->ne[1]), 0, 2, 1, 3);
}

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const AttentionOptions& opt) {
  const int64_t hd = q->ne[0], H = opt.n_heads, Tq = q->ne[1] * q->ne[3];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  if (opt.flash && q->ne[3] == 1 && vocrin::ggml_ext::attention_supported(q, k, v, mask))
    return ggml_reshape_2d(ctx, vocrin::ggml_ext::attention(ctx, q, k, v, scale), hd * H, Tq);
  if (opt.flash) {
    ggml_tensor* o = ggml_flash_attn_ext(ctx, ggml_cont(ctx, q), ggml_cont(ctx, k), ggml_cont(ctx, v), mask, scale,
                                         0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
    return ggml_reshape_2d(ctx, o, hd * H, Tq);  // [hd, H, Tq, B]
  }
  ggml_tensor* s = ggml_mul_mat(ctx, k, q);  // [Tk, Tq, H]
  ggml_mul_mat_set_prec(s, GGML_PREC_F32);
  ggml_tensor* p = ggml_soft_max_ext(ctx, s, mask, scale, 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, hd, H, B]
  ggml_tensor* o = ggml_mul_mat(ctx, vt, p);                            // [hd, Tq, H, B]
  o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                // [hd, H, Tq, B]
  return ggml_reshape_2d(ctx, o, hd * H, Tq);
}

namespace {

// Self-attention's q, k and v as [hd, T, H] views of one fused product of x; false when our kernel
// does not take the three.
bool fused_qkv(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w, int64_t H, ggml_tensor* out[3]) {
  ggml_tensor* const ws[3] = {w.q_w, w.k_w, w.v_w};
  ggml_tensor* const bs[3] = {w.q_b, w.k_b, w.v_b};
  ggml_tensor* qkv = vocrin::ggml_ext::linear3(ctx, x, ws, bs);
  if (qkv == nullptr) return false;
  const int64_t E = w.q_w->ne[1], hd = E / H, T = x->ne[1];
  const size_t es = ggml_element_size(qkv);
  for (int i = 0; i < 3; ++i)
    out[i] = ggml_permute(ctx, ggml_view_3d(ctx, qkv, hd, H, T, es * hd, qkv->nb[1], es * E * i), 0, 2, 1, 3);
  return true;
}

}  // namespace

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, const AttentionWeights& w,
                       ggml_tensor* mask, const AttentionOptions& opt) {
  const int64_t H = opt.n_heads, hd = x->ne[0] / H;
  ggml_tensor* qkv[3];
  if (x == src && opt.project == fused_linear && fused_qkv(ctx, x, w, H, qkv))
    return opt.project(ctx, attend(ctx, qkv[0], qkv[1], qkv[2], mask, opt), w.out_w, w.out_b);
  ggml_tensor* q = split_heads(ctx, opt.project(ctx, x, w.q_w, w.q_b), hd, H);
  ggml_tensor* k = split_heads(ctx, opt.project(ctx, src, w.k_w, w.k_b), hd, H);
  ggml_tensor* v = split_heads(ctx, opt.project(ctx, src, w.v_w, w.v_b), hd, H);
  return opt.project(ctx, attend(ctx, q, k, v, mask, opt), w.out_w, w.out_b);
}

ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, const KvLayer& kv, int64_t E, int64_t H, int64_t n) {
  const size_t es = ggml_element_size(cache);
  const int64_t hd = E / H;
  return ggml_view_3d(ctx, cache, hd, n, H, es * E, es * hd, es * E * kv.rows * kv.layer);
}

ggml_tensor* batched_layer(ggml_context* ctx, ggml_tensor* cache, int64_t E, int64_t rows, int64_t B, int layer) {
  const size_t es = ggml_element_size(cache);
  return ggml_view_3d(ctx, cache, E, rows, B, es * E, es * E * rows, es * E * rows * B * layer);
}

ggml_tensor* batched_heads(ggml_context* ctx, ggml_tensor* block, int64_t n, int64_t hd, int64_t H) {
  const size_t es = ggml_element_size(block);
  return ggml_view_4d(ctx, block, hd, n, H, block->ne[2], block->nb[1], es * hd, block->nb[2], 0);
}

ggml_tensor* batched_write_rows(ggml_context* ctx, ggml_tensor* block, ggml_tensor* x, ggml_tensor* rows, int64_t n,
                                int64_t hd, int64_t H) {
  const int64_t E = block->ne[0], B = block->ne[2];
  ggml_tensor* set = ggml_set_rows(ctx, block, ggml_reshape_3d(ctx, x, E, 1, B), rows);
  return batched_heads(ctx, set, n, hd, H);
}

ggml_tensor* batched_queries(ggml_context* ctx, ggml_tensor* y, int64_t hd, int64_t H) {
  return ggml_permute(ctx, ggml_reshape_4d(ctx, y, hd, H, 1, ggml_nelements(y) / (hd * H)), 0, 2, 1, 3);
}

namespace {

// Layer rows of `cache` with x [E, n] written from row `at`; the copy goes into gf.
void write_at(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cache, const KvLayer& kv, ggml_tensor* x, int64_t at) {
  const int64_t E = x->ne[0], n = x->ne[1];
  const size_t off = static_cast<size_t>(E) * (static_cast<size_t>(kv.layer) * kv.rows + at);
  ggml_tensor* dst = ggml_view_1d(ctx, cache, E * n, ggml_element_size(cache) * off);
  if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, x, E * n), dst));
}

// The layer's rows with x's rows set at `rows`, read back as [hd, n_read, H].
ggml_tensor* write_rows(ggml_context* ctx, ggml_tensor* cache, const KvLayer& kv, ggml_tensor* x, ggml_tensor* rows,
                        int64_t H, int64_t n_read) {
  const int64_t E = x->ne[0], hd = E / H;
  const size_t es = ggml_element_size(cache);
  ggml_tensor* layer = ggml_view_2d(ctx, cache, E, kv.rows, es * E, es * E * kv.rows * kv.layer);
  ggml_tensor* set = ggml_set_rows(ctx, layer, x, rows);
  return ggml_view_3d(ctx, set, hd, n_read, H, es * E, es * hd, 0);
}

}  // namespace

ggml_tensor* cached_self_attention(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w, const KvLayer& kv,
                                   const KvWrite& write, int64_t n_read, ggml_tensor* mask,
                                   const AttentionOptions& opt) {
  const int64_t E = x->ne[0], H = opt.n_heads, hd = E / H;
  ggml_tensor* q = split_heads(ctx, opt.project(ctx, x, w.q_w, w.q_b), hd, H);
  ggml_tensor* k = opt.project(ctx, x, w.k_w, w.k_b);
  ggml_tensor* v = opt.project(ctx, x, w.v_w, w.v_b);
  ggml_tensor *ks, *vs;
  if (write.rows != nullptr) {
    ks = write_rows(ctx, kv.k, kv, k, write.rows, H, n_read);
    vs = write_rows(ctx, kv.v, kv, v, write.rows, H, n_read);
  } else {
    write_at(ctx, write.gf, kv.k, kv, k, write.at);
    write_at(ctx, write.gf, kv.v, kv, v, write.at);
    // The copies are in the graph before these reads, and nodes run in graph order.
    ks = cache_heads(ctx, kv.k, kv, E, H, n_read);
    vs = cache_heads(ctx, kv.v, kv, E, H, n_read);
  }
  return opt.project(ctx, attend(ctx, q, ks, vs, mask, opt), w.out_w, w.out_b);
}

ggml_tensor* cached_cross_attention(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w, const KvLayer& kv,
                                    int64_t n_read, ggml_tensor* mask, const AttentionOptions& opt) {
  const int64_t E = x->ne[0], H = opt.n_heads, hd = E / H;
  ggml_tensor* q = split_heads(ctx, opt.project(ctx, x, w.q_w, w.q_b), hd, H);
  ggml_tensor* k = cache_heads(ctx, kv.k, kv, E, H, n_read);
  ggml_tensor* v = cache_heads(ctx, kv.v, kv, E, H, n_read);
  return opt.project(ctx, attend(ctx, q, k, v, mask, opt), w.out_w, w.out_b);
}

void fill_cross_cache(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* src, const AttentionWeights& w,
                      const KvLayer& kv, const AttentionOptions& opt) {
  write_at(ctx, gf, kv.k, kv, opt.project(ctx, src, w.k_w, w.k_b), 0);
  write_at(ctx, gf, kv.v, kv, opt.project(ctx, src, w.v_w, w.v_b), 0);
}

}  // namespace vocrin::graph
