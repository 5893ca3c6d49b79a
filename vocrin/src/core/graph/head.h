#pragma once
// The tied output head: logits from the token embedding table.
#include <ggml.h>

namespace vocrin::graph {

// Logits [V, n] of the normed activations h [E, n] by the token embedding table [E, V] (F32
// accumulation for weights that are not F32).
ggml_tensor* tied_logits(ggml_context* ctx, ggml_tensor* h, ggml_tensor* token_embd);

}  // namespace vocrin::graph
