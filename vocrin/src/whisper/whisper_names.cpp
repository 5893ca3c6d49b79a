#include "whisper/whisper_names.h"

#include "whisper/whisper.h"

namespace vocrin::whisper {

const std::vector<LayerTensor<EncoderLayer>>& encoder_layer_tensors() {
  using L = EncoderLayer;
  constexpr Width N = Width::none, E = Width::model, F = Width::ffn;
  static const std::vector<LayerTensor<L>> t = {
      {&L::attn_norm_w, "norm_attn.weight", "attn_ln.weight", N, E},
      {&L::attn_norm_b, "norm_attn.bias", "attn_ln.bias", N, E},
      {&L::q_w, "attn.q.weight", "attn.query.weight", E, E},
      {&L::q_b, "attn.q.bias", "attn.query.bias", N, E},
      {&L::k_w, "attn.k.weight", "attn.key.weight", E, E},
      {&L::v_w, "attn.v.weight", "attn.value.weight", E, E},
      {&L::v_b, "attn.v.bias", "attn.value.bias", N, E},
      {&L::out_w, "attn.out.weight", "attn.out.weight", E, E},
      {&L::out_b, "attn.out.bias", "attn.out.bias", N, E},
      {&L::ffn_norm_w, "norm_ffn.weight", "mlp_ln.weight", N, E},
      {&L::ffn_norm_b, "norm_ffn.bias", "mlp_ln.bias", N, E},
      {&L::fc1_w, "ffn.fc1.weight", "mlp.0.weight", E, F},
      {&L::fc1_b, "ffn.fc1.bias", "mlp.0.bias", N, F},
      {&L::fc2_w, "ffn.fc2.weight", "mlp.2.weight", F, E},
      {&L::fc2_b, "ffn.fc2.bias", "mlp.2.bias", N, E},
  };
  return t;
}

const std::vector<LayerTensor<DecoderLayer>>& decoder_layer_tensors() {
  using L = DecoderLayer;
  constexpr Width N = Width::none, E = Width::model, F = Width::ffn;
  static const std::vector<LayerTensor<L>> t = {
      {&L::self_norm_w, "norm_self.weight", "attn_ln.weight", N, E},
      {&L::self_norm_b, "norm_self.bias", "attn_ln.bias", N, E},
      {&L::self_q_w, "self_attn.q.weight", "attn.query.weight", E, E},
      {&L::self_q_b, "self_attn.q.bias", "attn.query.bias", N, E},
      {&L::self_k_w, "self_attn.k.weight", "attn.key.weight", E, E},
      {&L::self_v_w, "self_attn.v.weight", "attn.value.weight", E, E},
      {&L::self_v_b, "self_attn.v.bias", "attn.value.bias", N, E},
      {&L::self_out_w, "self_attn.out.weight", "attn.out.weight", E, E},
      {&L::self_out_b, "self_attn.out.bias", "attn.out.bias", N, E},
      {&L::cross_norm_w, "norm_cross.weight", "cross_attn_ln.weight", N, E},
      {&L::cross_norm_b, "norm_cross.bias", "cross_attn_ln.bias", N, E},
      {&L::cross_q_w, "cross_attn.q.weight", "cross_attn.query.weight", E, E},
      {&L::cross_q_b, "cross_attn.q.bias", "cross_attn.query.bias", N, E},
      {&L::cross_k_w, "cross_attn.k.weight", "cross_attn.key.weight", E, E},
      {&L::cross_v_w, "cross_attn.v.weight", "cross_attn.value.weight", E, E},
      {&L::cross_v_b, "cross_attn.v.bias", "cross_attn.value.bias", N, E},
      {&L::cross_out_w, "cross_attn.out.weight", "cross_attn.out.weight", E, E},
      {&L::cross_out_b, "cross_attn.out.bias", "cross_attn.out.bias", N, E},
      {&L::ffn_norm_w, "norm_ffn.weight", "mlp_ln.weight", N, E},
      {&L::ffn_norm_b, "norm_ffn.bias", "mlp_ln.bias", N, E},
      {&L::fc1_w, "ffn.fc1.weight", "mlp.0.weight", E, F},
      {&L::fc1_b, "ffn.fc1.bias", "mlp.0.bias", N, F},
      {&L::fc2_w, "ffn.fc2.weight", "mlp.2.weight", F, E},
      {&L::fc2_b, "ffn.fc2.bias", "mlp.2.bias", N, E},
  };
  return t;
}

}  // namespace vocrin::whisper
