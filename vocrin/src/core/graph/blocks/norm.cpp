/*
 * Builds normalisation and log-probability nodes, preferring a single fused kernel where ggml_ext
 * accepts the operands and otherwise composing stock ggml operations.
 */
#include "core/graph/blocks/norm.h"

#include "ggml_ext/layer_norm.h"
#include "ggml_ext/log_softmax.h"

namespace vocrin::graph {

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  // One node with the scale (and shift) where our kernel takes the operands.
  if (w != nullptr && vocrin::ggml_ext::layer_norm_supported(x, w, b))
    return vocrin::ggml_ext::layer_norm(ctx, x, w, b, eps);
  ggml_tensor* y = ggml_norm(ctx, x, eps);
  if (w != nullptr) y = ggml_mul(ctx, y, w);
  // The shift does not depend on the scale: with a null w, b is still added to the plain norm.
  if (b != nullptr) y = ggml_add(ctx, y, b);
  return y;
}

ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  ggml_tensor* y = ggml_rms_norm(ctx, x, eps);
  return w != nullptr ? ggml_mul(ctx, y, w) : y;
}

ggml_tensor* log_softmax(ggml_context* ctx, ggml_tensor* x) {
  // The null second argument means that no further operand accompanies x.
  if (vocrin::ggml_ext::log_softmax_rows_supported(x, nullptr)) return vocrin::ggml_ext::log_softmax_rows(ctx, x);
  return ggml_log(ctx, ggml_soft_max(ctx, x));
}

}  // namespace vocrin::graph
