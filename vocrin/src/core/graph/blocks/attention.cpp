#include "core/graph/blocks/attention.h"

#include <cmath>

#include "core/graph/blocks/norm.h"
#include "ggml_ext/attention.h"
#include "ggml_ext/linear.h"

namespace vocrin::graph {
namespace {

ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* x) { return ggml_is_contiguous(x) ? x : ggml_cont(ctx, x); }

// x zero-padded to width P along ne0 (in F32: the padding works on F32 only).
ggml_tensor* pad_heads(ggml_context* ctx, ggml_tensor* x, int64_t P) {
  if (x->ne[0] == P) return x;
  if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
  else if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  return ggml_pad(ctx, x, int(P - x->ne[0]), 0, 0, 0);
}

// [hd, H, T, ...] -> [hd, T, H, ...] (a permuted view).
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* x) { return ggml_permute(ctx, x, 0, 2, 1, 3); }

// x [hd, H, T] normed per head as the options say.
ggml_tensor* norm_heads(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                        const AttentionOptions& opt) {
  switch (opt.qk_norm) {
    case HeadNorm::none: return x;
    case HeadNorm::layer: return layer_norm(ctx, x, w, b, opt.qk_norm_eps);
    case HeadNorm::rms: {
      ggml_tensor* y = rms_norm(ctx, x, w, opt.qk_norm_eps);
      return b != nullptr ? ggml_add(ctx, y, b) : y;
    }
  }
  return x;
}

// The projection of x [E, T] as n heads [hd, n, T], normed per head with (nw, nb) and, when
// `rotate`, turned at the options' positions.
ggml_tensor* project_heads(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, ggml_tensor* nw,
                           ggml_tensor* nb, int64_t n, bool rotate, const AttentionOptions& opt) {
  ggml_tensor* y = opt.project(ctx, x, w, b);
  y = ggml_reshape_3d(ctx, y, y->ne[0] / n, n, ggml_nrows(y));
  y = norm_heads(ctx, y, nw, nb, opt);
  return rotate ? rope(ctx, y, opt.rope) : y;
}

// Heads [hd, n, T] of a projection as its rows [hd * n, T].
ggml_tensor* as_rows(ggml_context* ctx, ggml_tensor* x) { return ggml_reshape_2d(ctx, x, x->ne[0] * x->ne[1], x->ne[2]); }

// Self-attention's q, k and v as [hd, H, T] views of one fused product of x; false when our kernel
// does not take the three.
bool fused_qkv(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w, int64_t H, ggml_tensor* out[3]) {
  ggml_tensor* const ws[3] = {w.q_w, w.k_w, w.v_w};
  ggml_tensor* const bs[3] = {w.q_b, w.k_b, w.v_b};
  ggml_tensor* qkv = vocrin::ggml_ext::linear3(ctx, x, ws, bs);
  if (qkv == nullptr) return false;
  const int64_t E = w.q_w->ne[1], hd = E / H, T = x->ne[1];
  const size_t es = ggml_element_size(qkv);
  for (int i = 0; i < 3; ++i) out[i] = ggml_view_3d(ctx, qkv, hd, H, T, es * hd, qkv->nb[1], es * E * i);
  return true;
}

// q, k and v of a few tokens side by side in each row from one node, when the three are plain
// products of one shape (no per-head norm, no rotation) that our few-token kernel takes; else null.
ggml_tensor* step_qkv(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w, const AttentionOptions& opt) {
  if (opt.project != fused_linear || opt.qk_norm != HeadNorm::none || opt.rope.pos != nullptr ||
      kv_heads(opt) != opt.n_heads)
    return nullptr;
  if (!vocrin::ggml_ext::token_linear_pays(x, w.q_w, w.q_b)) return nullptr;
  ggml_tensor* const ws[3] = {w.q_w, w.k_w, w.v_w};
  ggml_tensor* const bs[3] = {w.q_b, w.k_b, w.v_b};
  return vocrin::ggml_ext::token_linear3(ctx, x, ws, bs);
}

}  // namespace

ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t H) {
  return heads_first(ctx, ggml_reshape_3d(ctx, x, hd, H, x->ne[1]));
}

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const AttentionOptions& opt) {
  const int64_t hd = q->ne[0], H = q->ne[2], Tq = q->ne[1] * q->ne[3];
  const float scale = opt.scale > 0.0f ? opt.scale : 1.0f / std::sqrt(static_cast<float>(hd));
  // Our kernels pad any head size inside. The many-query one takes one sequence only, so heads that
  // are not whole vectors take it only where the family pads its heads anyway; elsewhere they keep
  // the stock operation that the batched form takes too, so that a batch and a run one by one
  // compute alike. The one-query kernel takes sequences side by side, and so any head size.
  const bool whole = hd % 16 == 0 || opt.head_pad > 0;
  if (opt.flash && whole && q->ne[3] == 1 && vocrin::ggml_ext::attention_supported(q, k, v, mask))
    return ggml_reshape_2d(ctx, vocrin::ggml_ext::attention(ctx, q, k, v, scale), hd * H, Tq);
  if (opt.flash && vocrin::ggml_ext::step_attention_supported(q, k, v, mask))
    return ggml_reshape_2d(ctx, contiguous(ctx, vocrin::ggml_ext::step_attention(ctx, q, k, v, mask, scale)), hd * H,
                           Tq);
  const int64_t P = opt.head_pad > 0 ? (hd + opt.head_pad - 1) / opt.head_pad * opt.head_pad : hd;
  q = pad_heads(ctx, q, P);
  k = pad_heads(ctx, k, P);
  v = pad_heads(ctx, v, P);
  ggml_tensor* o = nullptr;  // [P, H, Tq, B]
  if (opt.flash) {
    o = ggml_flash_attn_ext(ctx, contiguous(ctx, q), contiguous(ctx, k), contiguous(ctx, v), mask, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(o, GGML_PREC_F32);
  } else {
    ggml_tensor* s = ggml_mul_mat(ctx, k, q);  // [Tk, Tq, H, B]; grouped key heads broadcast
    ggml_mul_mat_set_prec(s, GGML_PREC_F32);
    if (mask != nullptr && mask->ne[1] == 1 && s->ne[1] > 1) {  // a key mask for every query
      s = ggml_add(ctx, s, mask);
      mask = nullptr;
    }
    ggml_tensor* p = ggml_soft_max_ext(ctx, s, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, P, Hkv, B]
    o = heads_first(ctx, ggml_mul_mat(ctx, vt, p));                       // [P, H, Tq, B]
  }
  if (P != hd) o = ggml_view_4d(ctx, o, hd, o->ne[1], o->ne[2], o->ne[3], o->nb[1], o->nb[2], o->nb[3], 0);
  return ggml_reshape_2d(ctx, contiguous(ctx, o), hd * H, Tq);
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, const AttentionWeights& w,
                       ggml_tensor* mask, const AttentionOptions& opt) {
  const int64_t H = opt.n_heads, Hkv = kv_heads(opt);
  const bool self = x == src;
  ggml_tensor* qkv[3];  // [hd, heads, T]
  if (self && opt.project == fused_linear && Hkv == H && opt.qk_norm == HeadNorm::none &&
      fused_qkv(ctx, x, w, H, qkv)) {
    qkv[0] = rope(ctx, qkv[0], opt.rope);
    qkv[1] = rope(ctx, qkv[1], opt.rope);
  } else {
    qkv[0] = project_heads(ctx, x, w.q_w, w.q_b, w.q_norm_w, w.q_norm_b, H, self, opt);
    qkv[1] = project_heads(ctx, src, w.k_w, w.k_b, w.k_norm_w, w.k_norm_b, Hkv, self, opt);
    ggml_tensor* v = opt.project(ctx, src, w.v_w, w.v_b);
    qkv[2] = ggml_reshape_3d(ctx, v, v->ne[0] / Hkv, Hkv, ggml_nrows(v));
  }
  ggml_tensor* o = attend(ctx, heads_first(ctx, qkv[0]), heads_first(ctx, qkv[1]), heads_first(ctx, qkv[2]), mask, opt);
  return opt.project(ctx, o, w.out_w, w.out_b);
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
  return heads_first(ctx, ggml_reshape_4d(ctx, y, hd, H, 1, ggml_nelements(y) / (hd * H)));
}

namespace {

// Layer rows of `cache` with x [E, n] written from row `at`; the copy goes into gf.
void write_at(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cache, const KvLayer& kv, ggml_tensor* x, int64_t at) {
  const int64_t E = x->ne[0], n = x->ne[1];
  const size_t off = static_cast<size_t>(E) * (static_cast<size_t>(kv.layer) * kv.rows + at);
  ggml_tensor* dst = ggml_view_1d(ctx, cache, E * n, ggml_element_size(cache) * off);
  ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_1d(ctx, contiguous(ctx, x), E * n), dst));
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
  const int64_t Hkv = kv_heads(opt);
  ggml_tensor *q, *k, *v;
  if (ggml_tensor* qkv = step_qkv(ctx, x, w, opt); qkv != nullptr) {
    const int64_t E = w.q_w->ne[1], hd = E / opt.n_heads, T = x->ne[1];
    const size_t es = ggml_element_size(qkv);
    q = ggml_view_3d(ctx, qkv, hd, opt.n_heads, T, es * hd, qkv->nb[1], 0);
    k = ggml_view_2d(ctx, qkv, E, T, qkv->nb[1], es * E);
    v = ggml_view_2d(ctx, qkv, E, T, qkv->nb[1], es * E * 2);
  } else {
    q = project_heads(ctx, x, w.q_w, w.q_b, w.q_norm_w, w.q_norm_b, opt.n_heads, true, opt);
    k = as_rows(ctx, project_heads(ctx, x, w.k_w, w.k_b, w.k_norm_w, w.k_norm_b, Hkv, true, opt));
    v = opt.project(ctx, x, w.v_w, w.v_b);
  }
  const int64_t G = k->ne[0];
  ggml_tensor *ks, *vs;
  if (write.rows != nullptr) {
    ks = write_rows(ctx, kv.k, kv, k, write.rows, Hkv, n_read);
    vs = write_rows(ctx, kv.v, kv, v, write.rows, Hkv, n_read);
  } else {
    write_at(ctx, write.gf, kv.k, kv, k, write.at);
    write_at(ctx, write.gf, kv.v, kv, v, write.at);
    // The copies are in the graph before these reads, and nodes run in graph order.
    ks = cache_heads(ctx, kv.k, kv, G, Hkv, n_read);
    vs = cache_heads(ctx, kv.v, kv, G, Hkv, n_read);
  }
  return opt.project(ctx, attend(ctx, heads_first(ctx, q), ks, vs, mask, opt), w.out_w, w.out_b);
}

ggml_tensor* batched_cached_self_attention(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w,
                                           const KvLayer& kv, int64_t B, ggml_tensor* rows, int64_t n_read,
                                           ggml_tensor* mask, const AttentionOptions& opt) {
  const int64_t H = opt.n_heads, Hkv = kv_heads(opt);
  ggml_tensor* q = project_heads(ctx, x, w.q_w, w.q_b, w.q_norm_w, w.q_norm_b, H, true, opt);  // [hd, H, B]
  ggml_tensor* k = project_heads(ctx, x, w.k_w, w.k_b, w.k_norm_w, w.k_norm_b, Hkv, true, opt);
  ggml_tensor* v = opt.project(ctx, x, w.v_w, w.v_b);
  const int64_t hd = q->ne[0], G = hd * Hkv;
  // Each item's new key and value row goes to its own cache row.
  ggml_tensor* ks =
      batched_write_rows(ctx, batched_layer(ctx, kv.k, G, kv.rows, B, kv.layer), k, rows, n_read, hd, Hkv);
  ggml_tensor* vs =
      batched_write_rows(ctx, batched_layer(ctx, kv.v, G, kv.rows, B, kv.layer), v, rows, n_read, hd, Hkv);
  return opt.project(ctx, attend(ctx, batched_queries(ctx, q, hd, H), ks, vs, mask, opt), w.out_w, w.out_b);
}

ggml_tensor* batched_cached_cross_attention(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w,
                                            const KvLayer& kv, int64_t B, int64_t n_read, ggml_tensor* mask,
                                            const AttentionOptions& opt) {
  const int64_t H = opt.n_heads, Hkv = kv_heads(opt);
  ggml_tensor* q = project_heads(ctx, x, w.q_w, w.q_b, w.q_norm_w, w.q_norm_b, H, false, opt);
  const int64_t hd = q->ne[0], G = hd * Hkv;
  ggml_tensor* ks = batched_heads(ctx, batched_layer(ctx, kv.k, G, kv.rows, B, kv.layer), n_read, hd, Hkv);
  ggml_tensor* vs = batched_heads(ctx, batched_layer(ctx, kv.v, G, kv.rows, B, kv.layer), n_read, hd, Hkv);
  return opt.project(ctx, attend(ctx, batched_queries(ctx, q, hd, H), ks, vs, mask, opt), w.out_w, w.out_b);
}

ggml_tensor* cached_cross_attention(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w, const KvLayer& kv,
                                    int64_t n_read, ggml_tensor* mask, const AttentionOptions& opt) {
  const int64_t Hkv = kv_heads(opt);
  ggml_tensor* q = project_heads(ctx, x, w.q_w, w.q_b, w.q_norm_w, w.q_norm_b, opt.n_heads, false, opt);
  const int64_t G = q->ne[0] * Hkv;
  ggml_tensor* k = cache_heads(ctx, kv.k, kv, G, Hkv, n_read);
  ggml_tensor* v = cache_heads(ctx, kv.v, kv, G, Hkv, n_read);
  return opt.project(ctx, attend(ctx, heads_first(ctx, q), k, v, mask, opt), w.out_w, w.out_b);
}

void fill_cross_cache(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* src, const AttentionWeights& w,
                      const KvLayer& kv, const AttentionOptions& opt) {
  ggml_tensor* k = project_heads(ctx, src, w.k_w, w.k_b, w.k_norm_w, w.k_norm_b, kv_heads(opt), false, opt);
  write_at(ctx, gf, kv.k, kv, as_rows(ctx, k), 0);
  write_at(ctx, gf, kv.v, kv, opt.project(ctx, src, w.v_w, w.v_b), 0);
}

}  // namespace vocrin::graph
