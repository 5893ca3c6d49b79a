#include "core/graph/blocks/linear.h"

#include "ggml_ext/linear.h"

namespace vocrin::graph {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  if (b != nullptr) y = ggml_add(ctx, y, b);
  return y;
}

ggml_tensor* fused_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (vocrin::ggml_ext::linear_supported(x, w, b)) return vocrin::ggml_ext::linear(ctx, x, w, b);
  if (vocrin::ggml_ext::token_linear_supported(x, w, b)) return vocrin::ggml_ext::token_linear(ctx, x, w, b);
  return linear(ctx, x, w, b);
}

ggml_tensor* add_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y) {
  ggml_tensor* fused = vocrin::ggml_ext::add_into_linear(y, x);
  return fused != nullptr ? fused : ggml_add(ctx, x, y);
}

}  // namespace vocrin::graph
