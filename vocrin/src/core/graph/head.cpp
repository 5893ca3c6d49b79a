/*
 * Adds one matrix product that reuses the embedding table as output projection, without a bias.
 */
#include "core/graph/head.h"

namespace vocrin::graph {

ggml_tensor* tied_logits(ggml_context* ctx, ggml_tensor* h, ggml_tensor* token_embd) {
  ggml_tensor* logits = ggml_mul_mat(ctx, token_embd, h);
  if (token_embd->type != GGML_TYPE_F32) ggml_mul_mat_set_prec(logits, GGML_PREC_F32);
  return logits;
}

}  // namespace vocrin::graph
