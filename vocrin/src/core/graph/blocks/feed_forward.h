#pragma once
// The transformer feed-forward: optional layer norm, up projection, activation, down projection;
// and the gated form, down(act(gate) * up).
#include <ggml.h>

#include "core/graph/blocks/linear.h"
#include "ggml_ext/linear.h"

namespace vocrin::graph {

// The kernels' activations (their epilogues take them too).
using Activation = vocrin::ggml_ext::Activation;

struct FeedForwardWeights {
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr;  // both null: no norm in front
  ggml_tensor *up_w = nullptr, *up_b = nullptr, *down_w = nullptr, *down_b = nullptr;
};

// down(act(up(norm(x)))), without the residual.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const FeedForwardWeights& w, Activation act,
                          LinearFn project = linear);

// The gate's activation: SwiGLU (SiLU) or GEGLU (exact, erf GELU).
enum class Glu { swiglu, geglu };

// Which half of a fused projection's output is the gate.
enum class GluHalves {
  gate_first,   // [gate | up]
  value_first,  // [up | gate]
};

// Separate gate and up projections, or one fused projection [in, 2F] whose output holds both
// halves (then gate_w is null). Every bias may be null.
struct GatedFeedForwardWeights {
  ggml_tensor *gate_w = nullptr, *gate_b = nullptr, *up_w = nullptr, *up_b = nullptr;
  ggml_tensor *gate_up_w = nullptr, *gate_up_b = nullptr;
  GluHalves halves = GluHalves::gate_first;
  ggml_tensor *down_w = nullptr, *down_b = nullptr;
};

// down(act(gate(x)) * up(x)) of x [in, T], without the residual or a norm.
ggml_tensor* gated_feed_forward(ggml_context* ctx, ggml_tensor* x, const GatedFeedForwardWeights& w, Glu act,
                                LinearFn project = linear);

}  // namespace vocrin::graph
