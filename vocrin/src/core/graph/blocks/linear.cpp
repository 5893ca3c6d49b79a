#include "core/graph/blocks/linear.h"

#include <ggml-cpu.h>

#include "core/graph/blocks/conv.h"
#include "ggml_ext/linear.h"

namespace vocrin::graph {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  if (b != nullptr) y = ggml_add(ctx, y, b);
  return y;
}

bool packed_product_pays() {
  const bool fits = ggml_cpu_has_avx512() != 0 || (ggml_cpu_has_avx2() != 0 && ggml_cpu_has_fma() != 0);
  return env_override("VOCRIN_PACKED_LINEAR", "VOCRIN_NO_PACKED_LINEAR", fits);
}

ggml_tensor* fused_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (vocrin::ggml_ext::linear_supported(x, w, b)) return vocrin::ggml_ext::linear(ctx, x, w, b);
  if (vocrin::ggml_ext::token_linear_pays(x, w, b)) return vocrin::ggml_ext::token_linear(ctx, x, w, b);
  return linear(ctx, x, w, b);
}

ggml_tensor* chosen_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (packed_product_pays()) return fused_linear(ctx, x, w, b);
  // (the packed copies' few-token kernel is the packed kernel's)
  if (vocrin::ggml_ext::token_linear_pays(x, w, b) && !vocrin::ggml_ext::token_linear_kept(x, w, b))
    return vocrin::ggml_ext::token_linear(ctx, x, w, b);
  return linear(ctx, x, w, b);
}

ggml_tensor* q8_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (w != nullptr && w->type == GGML_TYPE_Q8_0 && vocrin::ggml_ext::q8_activations_quantised())
    return chosen_linear(ctx, x, w, b);
  return linear(ctx, x, w, b);
}

ggml_tensor* chosen_rows_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  ggml_tensor* y = chosen_linear(ctx, ggml_reshape_2d(ctx, x, x->ne[0], ggml_nrows(x)), w, b);
  return ggml_reshape_3d(ctx, y, y->ne[0], x->ne[1], x->ne[2] * x->ne[3]);
}

ggml_tensor* pointwise_matrix(ggml_context* ctx, ggml_tensor* w) {
  return w->ne[2] == 1 && w->ne[3] == 1 ? w : ggml_reshape_2d(ctx, w, w->ne[1], w->ne[2]);
}

void flatten_pointwise(ggml_tensor* w) {
  if (w == nullptr || w->ne[0] != 1 || w->ne[3] != 1 || ggml_blck_size(w->type) != 1 || !ggml_is_contiguous(w)) return;
  w->ne[0] = w->ne[1];
  w->ne[1] = w->ne[2];
  w->ne[2] = 1;
  w->nb[1] = w->nb[0] * size_t(w->ne[0]);
  w->nb[2] = w->nb[1] * size_t(w->ne[1]);
  w->nb[3] = w->nb[2];
}

ggml_tensor* add_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y) {
  ggml_tensor* fused = vocrin::ggml_ext::add_into_linear(y, x);
  return fused != nullptr ? fused : ggml_add(ctx, x, y);
}

}  // namespace vocrin::graph
