// SAN-M encoder layers: self-attention whose value path also feeds an FSMN memory block.
#include "core/graph/blocks/sanm.h"

#include <cmath>

#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/feed_forward.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "ggml_ext/attention.h"

namespace vocrin::sanm {

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return graph::layer_norm(ctx, x, w, b, kLayerNormEps);
}

ggml_tensor* fsmn_memory(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int32_t k, ggml_tensor* mask) {
  const int64_t d = v->ne[0], T = v->ne[1], B = v->ne[2];
  ggml_tensor* m = mask != nullptr ? ggml_mul(ctx, v, mask) : v;
  const int p = (k - 1) / 2;
  if (ggml_is_contiguous(m)) m = ggml_reshape_3d(ctx, m, d, T, B);  // (a view of wider rows is read as it lies)
  ggml_tensor* y = graph::depthwise_rows(ctx, m, ggml_reshape_2d(ctx, kernel, k, d), nullptr, 1, p, p);
  return ggml_add(ctx, y, v);
}

namespace {

// The heads of one sequence as views [hd, T, H] of the fused projection y [3d, T] they lie in;
// false when our attention kernel would not take them so.
bool head_views(ggml_context* ctx, ggml_tensor* y, const Config& cfg, ggml_tensor* heads[3]) {
  const int64_t d = cfg.n_feat, H = cfg.n_heads, hd = d / H, T = y->ne[1];
  if (cfg.use_flash != 1 || cfg.att_mask != nullptr || y->ne[2] != 1 || hd % 16 != 0) return false;
  const size_t es = ggml_element_size(y);
  heads[0] = ggml_view_3d(ctx, y, hd, T, H, y->nb[1], hd * es, 0);
  heads[1] = ggml_view_3d(ctx, y, hd, T, H, y->nb[1], hd * es, static_cast<size_t>(d) * es);
  heads[2] = ggml_view_3d(ctx, y, hd, T, H, y->nb[1], hd * es, 2 * static_cast<size_t>(d) * es);
  return vocrin::ggml_ext::attention_supported(heads[0], heads[1], heads[2], nullptr);
}

}  // namespace

ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& cfg,
                            ggml_tensor* residual) {
  const int64_t d = cfg.n_feat, H = cfg.n_heads, hd = d / H, T = x->ne[1], B = x->ne[2];
  ggml_tensor* y = cfg.project(ctx, x, w.qkv_w, w.qkv_b);  // [3d, T, B]
  const size_t es = ggml_element_size(y);
  auto view = [&](int i) {
    return ggml_view_3d(ctx, y, d, T, B, y->nb[1], y->nb[2], static_cast<size_t>(i) * d * es);
  };
  auto part = [&](int i) { return ggml_cont(ctx, view(i)); };
  ggml_tensor* views[3];
  const bool direct = head_views(ctx, y, cfg, views);
  // The memory block reads v where the projection wrote it, or (with masks) its copy.
  ggml_tensor* v = direct ? view(2) : part(2);
  ggml_tensor* mem = fsmn_memory(ctx, v, w.fsmn_w, cfg.fsmn_kernel, cfg.fsmn_mask);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* out;
  if (direct) {
    // Our kernel reads the heads where the projection wrote them and writes rows of d.
    out = graph::attend(ctx, views[0], views[1], views[2], nullptr, graph::fused_attention(H, scale));  // [d, T]
  } else {
    auto heads = [&](ggml_tensor* t) {
      return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, T, B), 0, 2, 1, 3));  // [hd, T, H, B]
    };
    ggml_tensor* q = heads(part(0));
    ggml_tensor* k = heads(part(1));
    ggml_tensor* vh = heads(v);
    if (cfg.use_flash == 1 && cfg.att_mask == nullptr) {
      out = graph::attend(ctx, q, k, vh, nullptr, graph::fused_attention(H, scale));  // [d, T * B]
    } else {
      ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T, T, H, B]
      if (cfg.att_mask != nullptr) scores = ggml_add(ctx, scores, cfg.att_mask);
      ggml_tensor* weights = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
      ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));
      out = ggml_permute(ctx, ggml_mul_mat(ctx, vt, weights), 0, 2, 1, 3);
    }
  }
  if (!ggml_is_contiguous(out)) out = ggml_cont(ctx, out);
  out = ggml_reshape_3d(ctx, out, d, T, B);
  // The memory (and the layer's residual) go into the output projection's sums.
  ggml_tensor* r = residual != nullptr ? ggml_add(ctx, residual, mem) : mem;
  return graph::add_residual(ctx, r, cfg.project(ctx, out, w.out_w, w.out_b));
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w) {
  return feed_forward(ctx, x, w, graph::linear);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, graph::LinearFn project) {
  const graph::FeedForwardWeights ff{nullptr, nullptr, w.ff_w1, w.ff_b1, w.ff_w2, w.ff_b2};
  return graph::feed_forward(ctx, x, ff, graph::Activation::relu, project);
}

ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& cfg) {
  x = self_attention(ctx, layer_norm(ctx, x, w.norm1_w, w.norm1_b), w, cfg, x);
  return graph::add_residual(ctx, x, feed_forward(ctx, layer_norm(ctx, x, w.norm2_w, w.norm2_b), w, cfg.project));
}

ggml_tensor* encoder_layer_first(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const Config& cfg) {
  ggml_tensor* a = self_attention(ctx, layer_norm(ctx, x, w.norm1_w, w.norm1_b), w, cfg, nullptr);
  return graph::add_residual(ctx, a, feed_forward(ctx, layer_norm(ctx, a, w.norm2_w, w.norm2_b), w, cfg.project));
}

std::vector<TensorRow<LayerWeights>> layer_rows(Dim in, int8_t model, int8_t ffn, int8_t kernel) {
  using L = LayerWeights;
  constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;
  const Dim D{model}, F{ffn};
  return {
      {&L::norm1_w, "norm_attn.weight", V, {in}},
      {&L::norm1_b, "norm_attn.bias", V, {in}},
      {&L::qkv_w, "attn.qkv.weight", M, {in, Dim{model, 3}}},
      {&L::qkv_b, "attn.qkv.bias", V, {Dim{model, 3}}},
      {&L::out_w, "attn.out.weight", M, {D, D}},
      {&L::out_b, "attn.out.bias", V, {D}},
      {&L::fsmn_w, "attn.fsmn.weight", C, {Dim{kernel}, fixed_dim(1), D}},
      {&L::norm2_w, "norm_ffn.weight", V, {D}},
      {&L::norm2_b, "norm_ffn.bias", V, {D}},
      {&L::ff_w1, "ffn.fc1.weight", M, {D, F}},
      {&L::ff_b1, "ffn.fc1.bias", V, {F}},
      {&L::ff_w2, "ffn.fc2.weight", M, {F, D}},
      {&L::ff_b2, "ffn.fc2.bias", V, {D}},
  };
}

}  // namespace vocrin::sanm
