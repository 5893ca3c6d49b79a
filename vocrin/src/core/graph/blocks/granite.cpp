// Granite conformer attention inside fixed blocks of frames, with Shaw relative positions.
#include <cmath>

#include "core/graph/blocks/granite.h"

#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/norm.h"
#include "core/logging.h"

namespace vocrin::granite_conformer {

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* pair_index,
                             ggml_tensor* block_mask, const AttnWeights& w, int32_t n_heads, int32_t head_dim,
                             float eps, int32_t block_size, int32_t n_blocks, int64_t T_enc,
                             ggml_tensor* dist_index) {
  const int64_t H = n_heads, hd = head_dim, l = H * hd, c = block_size, B = x->ne[2];
  const int64_t T_pad = static_cast<int64_t>(n_blocks) * c, nbB = n_blocks * B;
  ggml_tensor* n = graph::layer_norm(ctx, x, w.norm_w, w.norm_b, eps);
  const bool padded = T_enc < T_pad;
  if (padded) {
    if (zero_pad == nullptr) {
      log_printf(VOCRIN_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
      return nullptr;
    }
    n = ggml_concat(ctx, n, zero_pad, 1);
  }
  ggml_tensor* q = ggml_mul_mat(ctx, w.wq, n);    // [l, T_pad, B]
  ggml_tensor* kv = ggml_mul_mat(ctx, w.wkv, n);  // [2l, T_pad, B]
  ggml_tensor* k = ggml_cont(ctx, ggml_view_3d(ctx, kv, l, T_pad, B, kv->nb[1], kv->nb[2], 0));
  ggml_tensor* v = ggml_cont(ctx, ggml_view_3d(ctx, kv, l, T_pad, B, kv->nb[1], kv->nb[2], l * kv->nb[0]));
  auto blocks = [&](ggml_tensor* t) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, c, nbB), 0, 2, 1, 3));  // [hd, c, H, nbB]
  };
  q = blocks(q);
  k = blocks(k);
  v = blocks(v);
  ggml_tensor* s = ggml_mul_mat(ctx, k, q);  // [c keys, c queries, H, nbB]
  ggml_tensor* p;
  if (dist_index != nullptr) {
    ggml_tensor* e = ggml_get_rows(ctx, w.rel_pos_emb, dist_index);  // [hd, n_dist]
    ggml_tensor* r = graph::rel_shift(ctx, ggml_mul_mat(ctx, e, q));  // [n_dist, c, H, nbB]
    p = ggml_view_4d(ctx, r, c, c, H, nbB, r->nb[1], r->nb[2], r->nb[3], 0);
  } else {
    ggml_tensor* e = ggml_get_rows(ctx, w.rel_pos_emb, ggml_reshape_1d(ctx, pair_index, c * c));  // [hd, c*c]
    e = ggml_reshape_3d(ctx, e, hd, c, c);                                                        // [hd, key, query]
    ggml_tensor* qp = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));                          // [hd, H, c, nbB]
    p = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, e, qp), 0, 2, 1, 3));                 // [key, query, H, nbB]
  }
  ggml_tensor* scores = ggml_scale(ctx, ggml_add(ctx, s, p), 1.0f / std::sqrt(static_cast<float>(hd)));
  if (block_mask != nullptr) scores = ggml_add(ctx, scores, block_mask);
  ggml_tensor* weights = ggml_soft_max(ctx, scores);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [c, hd, H, nbB]
  ggml_tensor* out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, weights), 0, 2, 1, 3));
  out = ggml_reshape_3d(ctx, out, l, T_pad, B);
  if (padded) out = ggml_cont(ctx, ggml_view_3d(ctx, out, l, T_enc, B, out->nb[1], out->nb[2], 0));
  out = ggml_mul_mat(ctx, w.out_w, out);
  return w.out_b != nullptr ? ggml_add(ctx, out, w.out_b) : out;
}

}  // namespace vocrin::granite_conformer
