/*
 * Maps a Rope onto one ggml_rope_ext node with neutral scaling factors.
 */
#include "core/graph/blocks/rope.h"

namespace vocrin::graph {

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, const Rope& r) {
  if (r.pos == nullptr || r.n_rot < 2) return x;
  const int mode = r.style == RopeStyle::half_split ? GGML_ROPE_TYPE_NEOX : GGML_ROPE_TYPE_NORMAL;
  // An n_rot of 7 rotates 7 - 1 = 6 dimensions.
  return ggml_rope_ext(ctx, x, r.pos, nullptr, r.n_rot - r.n_rot % 2, mode, r.n_ctx_orig, r.theta, 1.0f, 0.0f, 1.0f,
                       32.0f, 1.0f);
}

}  // namespace vocrin::graph
