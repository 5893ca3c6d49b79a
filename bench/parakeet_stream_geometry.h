// Parakeet's 0.6B streaming transducer at its real widths with random weights, for the streaming
// benchmarks and the stream-step peer: the RNN-T widths, then the cache-aware attention (left 70,
// right 13, its menu) or the caller's own style; and TDT 0.6B's offline widths for the peers of the
// offline encoder and run.
#pragma once

#include <ggml.h>

#include "parakeet/tiny_parakeet.h"

namespace parakeet_bench {

inline parakeet_test::Geometry transducer_widths(ggml_type type, int layers) {
  parakeet_test::Geometry g;
  g.head = parakeet_test::ParakeetHeadKind::rnnt;
  g.d = 1024, g.heads = 8, g.layers = layers, g.ffn = 4096, g.kernel = 9, g.channels = 256, g.mels = 128;
  g.pred_hidden = 640, g.pred_layers = 2, g.joint = 640, g.vocab = 1025;
  g.use_bias = true, g.xscaling = false;
  g.matrix_type = type;
  g.normalize = "none";
  return g;
}

// TDT 0.6B's offline widths (the model's own front end and head).
inline parakeet_test::Geometry offline_widths(int layers) {
  parakeet_test::Geometry g;
  g.d = 1024, g.heads = 8, g.layers = layers, g.ffn = 4096, g.kernel = 9, g.channels = 256, g.mels = 128;
  g.pred_hidden = 640, g.pred_layers = 2, g.joint = 640, g.vocab = 1025;
  g.xscaling = false;
  return g;
}

inline void make_cache_aware(parakeet_test::Geometry& g) {
  g.style = parakeet_test::AttContextStyle::chunked_limited;
  g.att_left = 70, g.att_right = 13;
  g.att_choices = {70, 13, 70, 1};
  g.conv_left = 8, g.conv_right = 0;
  g.sampling_frames_first = 1;
}

inline parakeet_test::Geometry cache_aware_transducer(ggml_type type, int layers) {
  parakeet_test::Geometry g = transducer_widths(type, layers);
  make_cache_aware(g);
  return g;
}

}  // namespace parakeet_bench
