#include "core/graph/blocks/feed_forward.h"

#include "core/graph/blocks/norm.h"
#include "ggml_ext/gelu.h"
#include "ggml_ext/linear.h"

namespace vocrin::graph {

namespace {

// Rows a multiple of 4 KiB apart fall into one set of the L1 cache: our down product, reading a
// block of tokens from such rows, evicts its own activations. The up product then writes rows
// spaced a little wider (its activation applied in place), which the down product reads as they lie.
bool spaced_rows_pay(const ggml_tensor* h, const FeedForwardWeights& w, LinearFn project) {
  const bool ours = project == fused_linear || (project == chosen_linear && packed_product_pays());
  return ours && w.up_w->ne[1] * int64_t(sizeof(float)) % 4096 == 0 &&
         vocrin::ggml_ext::linear_supported(h, w.up_w, w.up_b);
}

}  // namespace

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const FeedForwardWeights& w, Activation act,
                          LinearFn project) {
  ggml_tensor* h = (w.norm_w != nullptr || w.norm_b != nullptr) ? layer_norm(ctx, x, w.norm_w, w.norm_b) : x;
  if (act != Activation::gelu_erf && spaced_rows_pay(h, w, project)) {
    ggml_tensor* u = vocrin::ggml_ext::spaced_linear(ctx, product_rows(ctx, h, w.up_w), w.up_w, w.up_b, act);
    return project(ctx, u, w.down_w, w.down_b);
  }
  if (project == fused_linear && act == Activation::gelu_erf && vocrin::ggml_ext::linear_supported(h, w.up_w, w.up_b))
    return project(ctx, vocrin::ggml_ext::linear(ctx, h, w.up_w, w.up_b, vocrin::ggml_ext::Activation::gelu_erf), w.down_w,
                   w.down_b);
  if (project == fused_linear && act == Activation::gelu_erf && vocrin::ggml_ext::token_linear_pays(h, w.up_w, w.up_b))
    return project(ctx, vocrin::ggml_ext::token_linear(ctx, h, w.up_w, w.up_b, vocrin::ggml_ext::Activation::gelu_erf),
                   w.down_w, w.down_b);
  h = project(ctx, h, w.up_w, w.up_b);
  switch (act) {
    case Activation::gelu_erf: h = vocrin::ggml_ext::gelu_erf(ctx, h); break;
    case Activation::silu: h = ggml_silu(ctx, h); break;
    case Activation::relu: h = ggml_relu(ctx, h); break;
    case Activation::none: break;
  }
  return project(ctx, h, w.down_w, w.down_b);
}

}  // namespace vocrin::graph

namespace vocrin::graph {

ggml_tensor* gated_feed_forward(ggml_context* ctx, ggml_tensor* x, const GatedFeedForwardWeights& w, Glu act,
                                LinearFn project) {
  const ggml_glu_op op = act == Glu::swiglu ? GGML_GLU_OP_SWIGLU : GGML_GLU_OP_GEGLU_ERF;
  ggml_tensor* h = nullptr;
  if (w.gate_w == nullptr) {
    // The stock unit takes act(first half) * second half; swapped, the other way round.
    h = ggml_glu(ctx, project(ctx, x, w.gate_up_w, w.gate_up_b), op, w.halves == GluHalves::value_first);
  } else {
    h = ggml_glu_split(ctx, project(ctx, x, w.gate_w, w.gate_b), project(ctx, x, w.up_w, w.up_b), op);
  }
  return project(ctx, h, w.down_w, w.down_b);
}

}  // namespace vocrin::graph
