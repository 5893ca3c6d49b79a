#include "core/graph/blocks/norm.h"

namespace vocrin::graph {

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  ggml_tensor* y = ggml_norm(ctx, x, eps);
  if (w != nullptr) y = ggml_mul(ctx, y, w);
  if (b != nullptr) y = ggml_add(ctx, y, b);
  return y;
}

}  // namespace vocrin::graph
