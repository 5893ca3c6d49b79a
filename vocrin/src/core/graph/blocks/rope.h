#pragma once
// Rotary position embedding over the first dimensions of each head.
#include <ggml.h>

namespace vocrin::graph {

enum class RopeStyle {
  interleaved,  // pairs of adjacent dimensions (2i, 2i + 1) (GPT-J)
  half_split,   // dimension i with i + n_rot / 2 (NeoX)
};

struct Rope {
  ggml_tensor* pos = nullptr;  // I32 [T]; null: no rotation
  int n_rot = 0;               // rotated dimensions, the first of each head (even; an odd count
                               // rounds down); fewer than 2: none
  RopeStyle style = RopeStyle::half_split;
  float theta = 10000.0f;      // pair i turns by pos * theta^(-2i / n_rot)
  int n_ctx_orig = 0;
};

// x [hd, H, T] (contiguous rows, any strides) rotated at the positions: a new [hd, H, T], or x
// itself when nothing rotates.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, const Rope& r);

}  // namespace vocrin::graph
