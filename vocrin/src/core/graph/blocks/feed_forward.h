#pragma once
// The transformer feed-forward: optional layer norm, up projection, activation, down projection.
#include <ggml.h>

#include "core/graph/blocks/linear.h"

namespace vocrin::graph {

enum class Activation { gelu_erf, silu, relu };

struct FeedForwardWeights {
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr;  // both null: no norm in front
  ggml_tensor *up_w = nullptr, *up_b = nullptr, *down_w = nullptr, *down_b = nullptr;
};

// down(act(up(norm(x)))), without the residual.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const FeedForwardWeights& w, Activation act,
                          LinearFn project = linear);

}  // namespace vocrin::graph
