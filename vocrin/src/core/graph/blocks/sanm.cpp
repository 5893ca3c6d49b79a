// SAN-M encoder layers: self-attention whose value path also feeds an FSMN memory block.
#include "core/graph/blocks/sanm.h"

#include <cmath>

#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/feed_forward.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"

namespace vocrin::sanm {

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return graph::layer_norm(ctx, x, w, b, kLayerNormEps);
}

ggml_tensor* fsmn_memory(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int32_t k, ggml_tensor* mask) {
  const int64_t d = v->ne[0], T = v->ne[1], B = v->ne[2];
  ggml_tensor* m = mask != nullptr ? ggml_mul(ctx, v, mask) : v;
  const int p = (k - 1) / 2;
  ggml_tensor* y = graph::depthwise_rows(ctx, ggml_reshape_3d(ctx, m, d, T, B), ggml_reshape_2d(ctx, kernel, k, d),
                                         nullptr, 1, p, p);
  return ggml_add(ctx, y, v);
}

ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& cfg) {
  const int64_t d = cfg.n_feat, H = cfg.n_heads, hd = d / H, T = x->ne[1], B = x->ne[2];
  ggml_tensor* y = cfg.project(ctx, x, w.qkv_w, w.qkv_b);  // [3d, T, B]
  const size_t es = ggml_element_size(y);
  auto part = [&](int i) {
    return ggml_cont(ctx, ggml_view_3d(ctx, y, d, T, B, y->nb[1], y->nb[2], static_cast<size_t>(i) * d * es));
  };
  ggml_tensor* q = part(0);
  ggml_tensor* k = part(1);
  ggml_tensor* v = part(2);
  ggml_tensor* mem = fsmn_memory(ctx, v, w.fsmn_w, cfg.fsmn_kernel, cfg.fsmn_mask);
  auto heads = [&](ggml_tensor* t) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, T, B), 0, 2, 1, 3));  // [hd, T, H, B]
  };
  q = heads(q);
  k = heads(k);
  v = heads(v);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* out;
  if (cfg.use_flash == 1 && cfg.att_mask == nullptr) {
    out = graph::attend(ctx, q, k, v, nullptr, graph::fused_attention(H, scale));  // [d, T * B]
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T, T, H, B]
    if (cfg.att_mask != nullptr) scores = ggml_add(ctx, scores, cfg.att_mask);
    ggml_tensor* weights = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    out = ggml_permute(ctx, ggml_mul_mat(ctx, vt, weights), 0, 2, 1, 3);
  }
  out = ggml_reshape_3d(ctx, ggml_cont(ctx, out), d, T, B);
  return ggml_add(ctx, cfg.project(ctx, out, w.out_w, w.out_b), mem);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w) {
  return feed_forward(ctx, x, w, graph::linear);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, graph::LinearFn project) {
  const graph::FeedForwardWeights ff{nullptr, nullptr, w.ff_w1, w.ff_b1, w.ff_w2, w.ff_b2};
  return graph::feed_forward(ctx, x, ff, graph::Activation::relu, project);
}

ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& cfg) {
  x = ggml_add(ctx, x, self_attention(ctx, layer_norm(ctx, x, w.norm1_w, w.norm1_b), w, cfg));
  return ggml_add(ctx, x, feed_forward(ctx, layer_norm(ctx, x, w.norm2_w, w.norm2_b), w, cfg.project));
}

ggml_tensor* encoder_layer_first(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& cfg) {
  ggml_tensor* a = self_attention(ctx, layer_norm(ctx, x, w.norm1_w, w.norm1_b), w, cfg);
  return ggml_add(ctx, a, feed_forward(ctx, layer_norm(ctx, a, w.norm2_w, w.norm2_b), w, cfg.project));
}

}  // namespace vocrin::sanm
