/*
 * Builds the table rows that tie one encoder block's tensor names to BlockWeights fields, in block
 * order.
 */
#include "core/graph/blocks/audio_encoder_weights.h"

namespace vocrin::audio_encoder {

std::vector<TensorRow<BlockWeights>> block_rows(bool key_bias) {
  using L = BlockWeights;
  std::vector<TensorRow<L>> t;
  add_norm(t, "norm_attn", &L::attn_norm_w, &L::attn_norm_b);
  // Without key_bias the null member pointer names no field, so k_b keeps its null default.
  add_attention<L>(t, "attn", {&L::q_w, &L::q_b}, {&L::k_w, key_bias ? &L::k_b : nullptr}, {&L::v_w, &L::v_b},
                   {&L::out_w, &L::out_b});
  add_norm(t, "norm_ffn", &L::ffn_norm_w, &L::ffn_norm_b);
  add_ffn<L>(t, "ffn", {&L::fc1_w, &L::fc1_b}, {&L::fc2_w, &L::fc2_b});
  return t;
}

}  // namespace vocrin::audio_encoder
