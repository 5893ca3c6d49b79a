/*
 * Describes every tensor the model expects as a row that ties a struct field to a file name, a
 * kind and symbolic dimensions. table_widths turns the hyperparameters into numbers for those
 * dimensions, so one table serves models of different sizes. The loader uses the table twice with
 * the same widths: first to check the file, then to bind its tensors to the Weights fields.
 */
#include "granite_speech5_ctc/granite5_ctc_names.h"

#include "granite_speech5_ctc/granite5_ctc.h"

namespace vocrin::granite5_ctc {
namespace {

constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;

// Names are relative to one block. bn_scale and bn_shift have no row because they are computed at
// load, not read from the file.
std::vector<TensorRow<BlockWeights>> block_rows() {
  using L = BlockWeights;
  using namespace width;
  const Dim h{kHidden}, I{kInter}, A{kAttn}, E{kConv};
  std::vector<TensorRow<L>> rows;
  auto vec = [&](ggml_tensor* L::*f, const char* name, Dim d) { rows.push_back({f, name, V, {d}}); };
  // Dimensions go in ggml order, input width first: a 1024 to 4096 projection is {1024, 4096}.
  auto mat = [&](ggml_tensor* L::*f, const char* name, Dim in, Dim out) { rows.push_back({f, name, M, {in, out}}); };
  vec(&L::norm_ff1_w, "norm_ff1.weight", h);
  vec(&L::norm_ff1_b, "norm_ff1.bias", h);
  mat(&L::ff1_l1_w, "ff1.linear1.weight", h, I);
  vec(&L::ff1_l1_b, "ff1.linear1.bias", I);
  mat(&L::ff1_l2_w, "ff1.linear2.weight", I, h);
  vec(&L::ff1_l2_b, "ff1.linear2.bias", h);
  vec(&L::norm_attn_w, "norm_attn.weight", h);
  vec(&L::norm_attn_b, "norm_attn.bias", h);
  mat(&L::q_w, "attn.q.weight", h, A);
  // Keys and values share one matrix, hence twice the attention width.
  mat(&L::kv_w, "attn.kv.weight", h, Dim{kAttn2});
  mat(&L::out_w, "attn.out.weight", A, h);
  vec(&L::out_b, "attn.out.bias", h);
  mat(&L::rel_pos_emb, "attn.rel_pos_emb.weight", Dim{kHeadDim}, Dim{kRelRows});
  vec(&L::norm_conv_w, "norm_conv.weight", h);
  vec(&L::norm_conv_b, "norm_conv.bias", h);
  mat(&L::pw1_w, "conv.pointwise1.weight", h, Dim{kConv2});
  vec(&L::pw1_b, "conv.pointwise1.bias", Dim{kConv2});
  // A depthwise kernel has one input channel per group, so the middle dimension is fixed at 1.
  rows.push_back({&L::dw_w, "conv.depthwise.weight", C, {Dim{kKernel}, fixed_dim(1), E}});
  vec(&L::bn_w, "conv.bn.weight", E);
  vec(&L::bn_b, "conv.bn.bias", E);
  vec(&L::bn_mean, "conv.bn.running_mean", E);
  vec(&L::bn_var, "conv.bn.running_var", E);
  mat(&L::pw2_w, "conv.pointwise2.weight", E, h);
  vec(&L::pw2_b, "conv.pointwise2.bias", h);
  vec(&L::norm_ff2_w, "norm_ff2.weight", h);
  vec(&L::norm_ff2_b, "norm_ff2.bias", h);
  mat(&L::ff2_l1_w, "ff2.linear1.weight", h, I);
  vec(&L::ff2_l1_b, "ff2.linear1.bias", I);
  mat(&L::ff2_l2_w, "ff2.linear2.weight", I, h);
  vec(&L::ff2_l2_b, "ff2.linear2.bias", h);
  vec(&L::norm_out_w, "norm_out.weight", h);
  vec(&L::norm_out_b, "norm_out.bias", h);
  return rows;
}

NameTable<Weights> make_table() {
  using T = Weights;
  using namespace width;
  const Dim h{kHidden};
  NameTable<T> t;
  t.tensors({
      {&T::input_linear_w, "enc.input_linear.weight", M, {Dim{kInput}, h}},
      {&T::input_linear_b, "enc.input_linear.bias", V, {h}},
      {&T::ctc_proj_w, "enc.ctc_proj.weight", M, {h, Dim{kOutput}}},
      {&T::ctc_proj_b, "enc.ctc_proj.bias", V, {Dim{kOutput}}},
      {&T::ctc_bypass_w, "enc.ctc_bypass.weight", M, {Dim{kOutput}, h}},
      {&T::ctc_bypass_b, "enc.ctc_bypass.bias", V, {h}},
  });
  t.layers(vocrin::tensor::kEncBlock, &T::blocks, StackWidths{kLayers, kHidden, kInter}, block_rows());
  t.tensors({
      {&T::mel_filterbank, "frontend.mel_filterbank", V, {Dim{kBins}, Dim{kMels}}},
      {&T::window, "frontend.window", V, {Dim{kWin}}},
  });
  return t;
}

}  // namespace

// Checking and binding share this table, so a new tensor needs a row in one place only.
const NameTable<Weights>& weight_table() { return table_once<make_table>(); }

// Call it with range-checked hyperparameters, as the products are not tested here.
Widths table_widths(const HParams& hp) {
  using namespace width;
  Widths w(kCount, 0);
  const int64_t A = int64_t(hp.n_heads) * hp.head_dim, E = int64_t(hp.hidden) * hp.conv_expansion;
  w[kLayers] = hp.n_layers;
  w[kHidden] = hp.hidden;
  w[kInter] = hp.intermediate;
  w[kInput] = hp.input_dim;
  w[kOutput] = hp.output_dim;
  w[kAttn] = A;
  w[kAttn2] = 2 * A;
  w[kHeadDim] = hp.head_dim;
  // One row for each offset from -max_pos_emb to max_pos_emb, zero included.
  w[kRelRows] = 2 * int64_t(hp.max_pos_emb) + 1;
  w[kConv] = E;
  w[kConv2] = 2 * E;
  w[kKernel] = hp.conv_kernel_size;
  // A real FFT of 512 points has 257 distinct bins.
  w[kBins] = hp.n_fft / 2 + 1;
  w[kMels] = hp.num_mels;
  w[kWin] = hp.win_length;
  return w;
}

}  // namespace vocrin::granite5_ctc
