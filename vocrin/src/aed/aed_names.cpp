/*
 * Lists the tensors of one conformer layer, tying each EncoderLayer member to a name suffix and an
 * expected shape. add_conformer_encoder hands the list to the name table, which applies it to the
 * layers of the encoder stack, so the names here are relative to a layer.
 */
#include "aed/aed_names.h"

namespace vocrin::aed {

std::vector<TensorRow<EncoderLayer>> encoder_layer_rows(Dim kernel, Dim head_dim, Dim heads) {
  using L = EncoderLayer;
  constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv;
  const Dim d = kModelDim, f = kFfnDim, d2{kStackModel, 2}, one = fixed_dim(1);
  std::vector<TensorRow<L>> t;
  add_norm(t, "norm_ff1", &L::norm_ff1_w, &L::norm_ff1_b);
  add_projection<L>(t, "ff1.linear1", {&L::ff1_up_w, &L::ff1_up_b}, d, f);
  add_projection<L>(t, "ff1.linear2", {&L::ff1_down_w, &L::ff1_down_b}, f, d);
  add_norm(t, "norm_attn", &L::norm_attn_w, &L::norm_attn_b);
  add_projection<L>(t, "attn.linear_q", {&L::q_w, &L::q_b}, d, d);
  add_projection<L>(t, "attn.linear_k", {&L::k_w, &L::k_b}, d, d);
  add_projection<L>(t, "attn.linear_v", {&L::v_w, &L::v_b}, d, d);
  add_projection<L>(t, "attn.linear_out", {&L::out_w, &L::out_b}, d, d);
  // The position projection has no bias, so only the weight is listed.
  add_projection<L>(t, "attn.linear_pos", {&L::pos_w}, d, d);
  t.push_back({&L::pos_bias_u, "attn.pos_bias_u", V, {head_dim, heads}});
  t.push_back({&L::pos_bias_v, "attn.pos_bias_v", V, {head_dim, heads}});
  add_norm(t, "norm_conv", &L::norm_conv_w, &L::norm_conv_b);
  // Shapes follow ggml's order: kernel width, input channels, output channels. This convolution
  // doubles the channels to 2d, while the depthwise one below works on d.
  t.push_back({&L::pw1_w, "conv.pointwise1.weight", C, {one, d, d2}});
  t.push_back({&L::pw1_b, "conv.pointwise1.bias", V, {d2}});
  t.push_back({&L::dw_w, "conv.depthwise.weight", C, {kernel, one, d}});
  t.push_back({&L::dw_b, "conv.depthwise.bias", V, {d}});
  t.push_back({&L::pw2_w, "conv.pointwise2.weight", C, {one, d, d}});
  t.push_back({&L::pw2_b, "conv.pointwise2.bias", V, {d}});
  // The four raw batch norm vectors are loaded as they are; fuse_batch_norm later derives bn_scale
  // and bn_shift from them, which is why those two have no rows.
  t.push_back({&L::bn_w, "conv.bn.weight", V, {d}});
  t.push_back({&L::bn_b, "conv.bn.bias", V, {d}});
  t.push_back({&L::bn_mean, "conv.bn.running_mean", V, {d}});
  t.push_back({&L::bn_var, "conv.bn.running_var", V, {d}});
  add_norm(t, "norm_ff2", &L::norm_ff2_w, &L::norm_ff2_b);
  add_projection<L>(t, "ff2.linear1", {&L::ff2_up_w, &L::ff2_up_b}, d, f);
  add_projection<L>(t, "ff2.linear2", {&L::ff2_down_w, &L::ff2_down_b}, f, d);
  add_norm(t, "norm_out", &L::norm_out_w, &L::norm_out_b);
  return t;
}

}  // namespace vocrin::aed
