/*
 * Describes the conformer encoder's weights by name and shape, and hands the tensors over to the
 * graph code. set_encoder_widths() turns the hyperparameters into a table of widths, and
 * block_rows() states each tensor's shape as indices into that table, so one list serves models of
 * different size. Once the tensors are bound, layer_weights() and pre_encode_weights() copy the
 * pointers into the structures that block() and pre_encode() read.
 */
#include "core/graph/blocks/conformer_weights.h"

namespace vocrin::conformer {

// Length after the three stride-2 stages, along time or frequency. It must follow the padding in
// pre_encode(): 80 becomes 40, 20, 10, or 41, 21, 11 when causal.
int subsampled_length(int n, bool causal) {
  for (int i = 0; i < 3; ++i) n = causal ? n / 2 + 1 : (n - 1) / 2 + 1;
  return n;
}

void set_encoder_widths(Widths& w, const EncoderHParams& hp, bool causal) {
  using namespace width;
  // The table only grows, so entries a caller keeps beyond the encoder's own are left alone.
  if (w.size() < size_t(kEncoderCount)) w.resize(kEncoderCount, 0);
  w[kLayers] = hp.n_layers;
  w[kModel] = hp.d_model;
  w[kFfn] = hp.d_ff;
  w[kChannels] = hp.subsampling_channels;
  // The F' * C that pre_encode() compares with the input width of its output projection.
  w[kPreOut] = int64_t(hp.subsampling_channels) * subsampled_length(hp.num_mels, causal);
  w[kHeads] = hp.n_heads;
  // With zero heads the entry is 0, which avoids a division by zero.
  w[kHeadDim] = hp.n_heads > 0 ? hp.d_model / hp.n_heads : 0;
  w[kKernel] = hp.conv_kernel;
}

// `bias` governs only the linear and convolution biases; the norms list theirs regardless.
// `batch_norm` adds the running statistics.
std::vector<TensorRow<BlockWeights>> block_rows(bool bias, bool batch_norm) {
  using L = BlockWeights;
  using namespace width;
  constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;
  // d2 is twice the model width, for the first pointwise convolution: its output holds values and
  // gates for the GLU.
  const Dim d{kModel}, d2{kModel, 2}, f{kFfn}, one = fixed_dim(1);
  std::vector<TensorRow<L>> t;
  auto vec = [&](ggml_tensor* L::*field, const char* name, Dim n) { t.push_back({field, name, V, {n}}); };
  auto mat = [&](ggml_tensor* L::*field, const char* name, Dim in, Dim out) { t.push_back({field, name, M, {in, out}}); };
  vec(&L::norm_ff1_w, "norm_ff1.weight", d);
  vec(&L::norm_ff1_b, "norm_ff1.bias", d);
  mat(&L::ff1_l1_w, "ff1.linear1.weight", d, f);
  mat(&L::ff1_l2_w, "ff1.linear2.weight", f, d);
  vec(&L::norm_attn_w, "norm_attn.weight", d);
  vec(&L::norm_attn_b, "norm_attn.bias", d);
  mat(&L::q_w, "attn.linear_q.weight", d, d);
  mat(&L::k_w, "attn.linear_k.weight", d, d);
  mat(&L::v_w, "attn.linear_v.weight", d, d);
  mat(&L::out_w, "attn.linear_out.weight", d, d);
  mat(&L::pos_w, "attn.linear_pos.weight", d, d);
  // One row of kHeadDim values per head, the shape in which rel_pos_mhsa() adds them to the split
  // queries.
  t.push_back({&L::pos_bias_u, "attn.pos_bias_u", V, {Dim{kHeadDim}, Dim{kHeads}}});
  t.push_back({&L::pos_bias_v, "attn.pos_bias_v", V, {Dim{kHeadDim}, Dim{kHeads}}});
  vec(&L::norm_conv_w, "norm_conv.weight", d);
  vec(&L::norm_conv_b, "norm_conv.bias", d);
  // Convolution shapes run kernel, input channels, output channels. The depthwise one has a single
  // input channel per filter.
  t.push_back({&L::pw1_w, "conv.pointwise1.weight", C, {one, d, d2}});
  t.push_back({&L::dw_w, "conv.depthwise.weight", C, {Dim{kKernel}, one, d}});
  t.push_back({&L::pw2_w, "conv.pointwise2.weight", C, {one, d, d}});
  vec(&L::bn_w, "conv.bn.weight", d);
  vec(&L::bn_b, "conv.bn.bias", d);
  if (batch_norm) {
    vec(&L::bn_mean, "conv.bn.running_mean", d);
    vec(&L::bn_var, "conv.bn.running_var", d);
  }
  vec(&L::norm_ff2_w, "norm_ff2.weight", d);
  vec(&L::norm_ff2_b, "norm_ff2.bias", d);
  mat(&L::ff2_l1_w, "ff2.linear1.weight", d, f);
  mat(&L::ff2_l2_w, "ff2.linear2.weight", f, d);
  vec(&L::norm_out_w, "norm_out.weight", d);
  vec(&L::norm_out_b, "norm_out.bias", d);
  if (bias) {
    vec(&L::ff1_l1_b, "ff1.linear1.bias", f);
    vec(&L::ff1_l2_b, "ff1.linear2.bias", d);
    vec(&L::q_b, "attn.linear_q.bias", d);
    vec(&L::k_b, "attn.linear_k.bias", d);
    vec(&L::v_b, "attn.linear_v.bias", d);
    vec(&L::out_b, "attn.linear_out.bias", d);
    vec(&L::pw1_b, "conv.pointwise1.bias", d2);
    vec(&L::dw_b, "conv.depthwise.bias", d);
    vec(&L::pw2_b, "conv.pointwise2.bias", d);
    vec(&L::ff2_l1_b, "ff2.linear1.bias", f);
    vec(&L::ff2_l2_b, "ff2.linear2.bias", d);
  }
  return t;
}

// Copies pointers only, so `b` must be complete by then. bn_scale and bn_shift have no row in
// block_rows() and must be set separately for the folded batch norm.
LayerWeights layer_weights(const BlockWeights& b) {
  LayerWeights w;
  w.ff1_norm_w = b.norm_ff1_w, w.ff1_norm_b = b.norm_ff1_b;
  w.ff1_up_w = b.ff1_l1_w, w.ff1_up_b = b.ff1_l1_b, w.ff1_down_w = b.ff1_l2_w, w.ff1_down_b = b.ff1_l2_b;
  w.attn_norm_w = b.norm_attn_w, w.attn_norm_b = b.norm_attn_b;
  w.q_w = b.q_w, w.q_b = b.q_b, w.k_w = b.k_w, w.k_b = b.k_b, w.v_w = b.v_w, w.v_b = b.v_b;
  w.out_w = b.out_w, w.out_b = b.out_b, w.pos_w = b.pos_w, w.pos_bias_u = b.pos_bias_u, w.pos_bias_v = b.pos_bias_v;
  w.conv_norm_w = b.norm_conv_w, w.conv_norm_b = b.norm_conv_b;
  w.pw1_w = b.pw1_w, w.pw1_b = b.pw1_b, w.dw_w = b.dw_w, w.dw_b = b.dw_b, w.pw2_w = b.pw2_w, w.pw2_b = b.pw2_b;
  w.bn_scale = b.bn_scale, w.bn_shift = b.bn_shift;
  // The layer-norm variant reuses the tensors named conv.bn; Config::conv_norm_kind decides which
  // pair conv_module() reads.
  w.conv_ln_w = b.bn_w, w.conv_ln_b = b.bn_b;
  w.ff2_norm_w = b.norm_ff2_w, w.ff2_norm_b = b.norm_ff2_b;
  w.ff2_up_w = b.ff2_l1_w, w.ff2_up_b = b.ff2_l1_b, w.ff2_down_w = b.ff2_l2_w, w.ff2_down_b = b.ff2_l2_b;
  w.final_norm_w = b.norm_out_w, w.final_norm_b = b.norm_out_b;
  return w;
}

// Again a copy of pointers; only the output projection changes its name, from pre_out to out.
PreEncodeWeights pre_encode_weights(const EncoderWeights& w) {
  PreEncodeWeights p;
  p.conv0_w = w.conv0_w, p.conv0_b = w.conv0_b, p.conv2_w = w.conv2_w, p.conv2_b = w.conv2_b;
  p.conv3_w = w.conv3_w, p.conv3_b = w.conv3_b, p.conv5_w = w.conv5_w, p.conv5_b = w.conv5_b;
  p.conv6_w = w.conv6_w, p.conv6_b = w.conv6_b, p.out_w = w.pre_out_w, p.out_b = w.pre_out_b;
  return p;
}

}  // namespace vocrin::conformer
