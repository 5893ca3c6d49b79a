/*
 * Ties the weight names in a MedASR file to the members of Tensors and BlockTensors, with the
 * shape expected of each. Shapes are written as width indices rather than numbers, so a single
 * table serves models of different sizes; table_widths supplies the numbers from the
 * hyperparameters. make_table joins the front end, the subsampling stem, the repeated encoder
 * block from block_rows and the CTC head, and weight_table hands out the result.
 */
#include "medasr/medasr_names.h"

#include "medasr/medasr.h"

namespace vocrin::medasr {
namespace {

std::vector<TensorRow<BlockTensors>> block_rows() {
  using L = BlockTensors;
  using namespace width;
  constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;
  // A Dim names a slot of the Widths vector and is resolved per model, while fixed_dim(1) stays 1
  // whatever the hyperparameters are.
  const Dim h{kHidden}, I{kInter}, one = fixed_dim(1);
  // Sizes run in ggml order, fastest dimension first: a matrix is {input, output}, a convolution
  // {kernel, input channels, output channels}. The depthwise kernel therefore has 1 in the middle,
  // one input channel for each of its kHidden filters.
  return {
      {&L::norm_ff1, "norm_ff1.weight", V, {h}},
      {&L::ff1_up, "ff1_up.weight", M, {h, I}},
      {&L::ff1_down, "ff1_down.weight", M, {I, h}},
      {&L::norm_attn, "norm_attn.weight", V, {h}},
      {&L::attn_q, "attn_q.weight", M, {h, h}},
      {&L::attn_k, "attn_k.weight", M, {h, h}},
      {&L::attn_v, "attn_v.weight", M, {h, h}},
      {&L::attn_o, "attn_o.weight", M, {h, h}},
      {&L::norm_conv, "norm_conv.weight", V, {h}},
      {&L::conv_pw1, "conv_pointwise1.weight", C, {one, h, Dim{kHidden, 2}}},
      {&L::conv_dw, "conv_depthwise.weight", C, {Dim{kKernel}, one, h}},
      {&L::conv_pw2, "conv_pointwise2.weight", C, {one, h, h}},
      {&L::bn_w, "conv_bn.weight", V, {h}},
      {&L::bn_b, "conv_bn.bias", V, {h}},
      {&L::bn_mean, "conv_bn.running_mean", V, {h}},
      {&L::bn_var, "conv_bn.running_var", V, {h}},
      {&L::norm_ff2, "norm_ff2.weight", V, {h}},
      {&L::ff2_up, "ff2_up.weight", M, {h, I}},
      {&L::ff2_down, "ff2_down.weight", M, {I, h}},
      {&L::norm_post, "norm_post.weight", V, {h}},
  };
}

NameTable<Tensors> make_table() {
  using T = Tensors;
  using namespace width;
  constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;
  const Dim h{kHidden};
  NameTable<T> t;
  t.tensors({
      {&T::mel_filterbank, "frontend.mel_filterbank", V, {Dim{kMels}, Dim{kBins}}},
      {&T::window, "frontend.window", V, {Dim{kWin}}},
      {&T::dense0_w, "enc.subsampling.dense_0.weight", M, {Dim{kMelBins}, h}},
      {&T::dense0_b, "enc.subsampling.dense_0.bias", V, {h}},
      {&T::conv0_w, "enc.subsampling.conv_0.weight", C, {Dim{kSubKernel}, h, h}},
      {&T::conv0_b, "enc.subsampling.conv_0.bias", V, {h}},
      {&T::conv1_w, "enc.subsampling.conv_1.weight", C, {Dim{kSubKernel}, h, Dim{kSubChannels}}},
      {&T::conv1_b, "enc.subsampling.conv_1.bias", V, {Dim{kSubChannels}}},
      {&T::dense1_w, "enc.subsampling.dense_1.weight", M, {Dim{kSubChannels}, h}},
      {&T::dense1_b, "enc.subsampling.dense_1.bias", V, {h}},
  });
  // The block rows carry names without a layer prefix; kEncBlock supplies it, and StackWidths
  // tells which slots hold the layer count and the two block widths.
  t.layers(vocrin::tensor::kEncBlock, &T::blocks, StackWidths{kLayers, kHidden, kInter}, block_rows());
  // The CTC projection is stored as a convolution of kernel size 1, hence three dimensions where a
  // dense layer would have two.
  t.tensors({
      {&T::out_norm, "enc.out_norm.weight", V, {h}},
      {&T::ctc_w, "ctc.proj.weight", C, {fixed_dim(1), h, Dim{kVocab}}},
      {&T::ctc_b, "ctc.proj.bias", V, {Dim{kVocab}}},
  });
  return t;
}

}  // namespace

const NameTable<Tensors>& weight_table() { return table_once<make_table>(); }

// Slots start at 0 and are filled by index, so a new entry in the width enum needs its own
// assignment here, or its dimension stays 0.
Widths table_widths(const Hparams& hp) {
  Widths w(width::kCount, 0);
  w[width::kLayers] = hp.n_layers;
  w[width::kHidden] = hp.hidden;
  w[width::kInter] = hp.intermediate;
  w[width::kMels] = hp.num_mels;
  w[width::kMelBins] = hp.num_mel_bins;
  // A real FFT of n_fft samples has n_fft / 2 + 1 distinct bins: 512 gives 257, the second
  // dimension of the mel filterbank.
  w[width::kBins] = hp.n_fft / 2 + 1;
  w[width::kWin] = hp.win_length;
  w[width::kSubKernel] = hp.sub_kernel;
  w[width::kSubChannels] = hp.sub_channels;
  w[width::kKernel] = hp.conv_kernel;
  w[width::kVocab] = hp.vocab_size;
  return w;
}

}  // namespace vocrin::medasr
