#include "sensevoice/sensevoice_names.h"

#include "sensevoice/sensevoice.h"

namespace vocrin::sensevoice {
namespace {

// One SAN-M layer whose input is `in` wide; every other width is d_model.
std::vector<TensorRow<LayerWeights>> layer_rows(Dim in) {
  using L = LayerWeights;
  using namespace width;
  constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;
  const Dim D{kModel}, F{kFfn};
  return {
      {&L::norm1_w, "norm_attn.weight", V, {in}},
      {&L::norm1_b, "norm_attn.bias", V, {in}},
      {&L::qkv_w, "attn.qkv.weight", M, {in, Dim{kModel, 3}}},
      {&L::qkv_b, "attn.qkv.bias", V, {Dim{kModel, 3}}},
      {&L::out_w, "attn.out.weight", M, {D, D}},
      {&L::out_b, "attn.out.bias", V, {D}},
      {&L::fsmn_w, "attn.fsmn.weight", C, {Dim{kKernel}, fixed_dim(1), D}},
      {&L::norm2_w, "norm_ffn.weight", V, {D}},
      {&L::norm2_b, "norm_ffn.bias", V, {D}},
      {&L::ff_w1, "ffn.fc1.weight", M, {D, F}},
      {&L::ff_b1, "ffn.fc1.bias", V, {F}},
      {&L::ff_w2, "ffn.fc2.weight", M, {F, D}},
      {&L::ff_b2, "ffn.fc2.bias", V, {D}},
  };
}

NameTable<Weights> make_table() {
  using W = Weights;
  using namespace width;
  constexpr TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  const Dim I{kInput}, D{kModel};
  NameTable<W> t;
  t.tensors({
      {&W::cmvn_shift, tensor::kCmvnShift, V, {I}},
      {&W::cmvn_scale, tensor::kCmvnScale, V, {I}},
      {&W::embed, tensor::kEmbed, V, {I, Dim{kPromptTable}}},
  });
  t.layers(tensor::kFirstBlock, &W::first, StackWidths{kOne, kInput, kFfn}, layer_rows(I));
  t.layers(tensor::kEncoderBlock, &W::encoders, StackWidths{kEncoders, kModel, kFfn}, layer_rows(D));
  t.tensors({
      {&W::after_norm_w, tensor::kAfterNormWeight, V, {D}},
      {&W::after_norm_b, tensor::kAfterNormBias, V, {D}},
  });
  t.layers(tensor::kTpBlock, &W::tp_encoders, StackWidths{kTpLayers, kModel, kFfn}, layer_rows(D));
  t.tensors({
      {&W::tp_norm_w, tensor::kTpNormWeight, V, {D}},
      {&W::tp_norm_b, tensor::kTpNormBias, V, {D}},
      {&W::ctc_w, tensor::kCtcWeight, M, {D, Dim{kVocab}}},
      {&W::ctc_b, tensor::kCtcBias, V, {Dim{kVocab}}},
  });
  return t;
}

}  // namespace

const NameTable<Weights>& weight_table() { return table_once<make_table>(); }

Widths table_widths(const Hparams& hp) {
  Widths w(width::kCount, 0);
  w[width::kInput] = hp.d_input;
  w[width::kModel] = hp.d_model;
  w[width::kFfn] = hp.d_ff;
  w[width::kKernel] = hp.kernel_size;
  w[width::kVocab] = hp.vocab_size;
  w[width::kOne] = 1;
  w[width::kEncoders] = hp.n_blocks - 1;
  w[width::kTpLayers] = hp.tp_blocks;
  w[width::kPromptTable] = 16;
  return w;
}

}  // namespace vocrin::sensevoice
