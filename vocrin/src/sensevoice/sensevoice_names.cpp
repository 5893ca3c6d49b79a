/*
 * Binds tensor names to members of Weights, giving each a kind and a symbolic shape, and
 * separately turns one model's Hparams into the numbers behind those symbols. Shapes hold width
 * indices rather than sizes, so the table itself does not depend on any hyperparameter.
 */
#include "sensevoice/sensevoice_names.h"

#include "sensevoice/sensevoice.h"

namespace vocrin::sensevoice {
namespace {

std::vector<TensorRow<LayerWeights>> layer_rows(Dim in) {
  return sanm::layer_rows(in, width::kModel, width::kFfn, width::kKernel);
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
  // This block alone reads d_input-wide rows, hence layer_rows(I); the later stacks take d_model
  // rows and use D.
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
  // Starts at zero, so an index added to the enum counts as 0 until it is set here.
  Widths w(width::kCount, 0);
  w[width::kInput] = hp.d_input;
  w[width::kModel] = hp.d_model;
  w[width::kFfn] = hp.d_ff;
  w[width::kKernel] = hp.kernel_size;
  w[width::kVocab] = hp.vocab_size;
  w[width::kOne] = 1;
  // The first block is a stack of its own, counted by kOne, so 50 blocks leave 49 here.
  w[width::kEncoders] = hp.n_blocks - 1;
  w[width::kTpLayers] = hp.tp_blocks;
  w[width::kPromptTable] = 16;
  return w;
}

}  // namespace vocrin::sensevoice
