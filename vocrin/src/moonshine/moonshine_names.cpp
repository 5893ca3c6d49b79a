/*
 * Pairs each Moonshine weight field with its tensor name, kind and shape, and turns a model's
 * hyperparameters into the numbers those shapes stand for. Shapes hold width indices instead of
 * sizes, so one table serves models of different size. weight_table hands out the table that
 * make_table assembles from the two layer row lists, and table_widths fills the matching Widths
 * vector; both sides must use the same indices from the width namespace.
 */
#include "moonshine/moonshine_names.h"

#include "moonshine/moonshine.h"

namespace vocrin::moonshine {
namespace {

// No norm has a bias, no attention projection has one.
std::vector<TensorRow<EncoderLayer>> encoder_layer_rows() {
  using L = EncoderLayer;
  std::vector<TensorRow<L>> t;
  add_norm(t, "norm_attn", &L::attn_norm_w);
  add_attention<L>(t, "attn", {&L::q_w}, {&L::k_w}, {&L::v_w}, {&L::out_w});
  add_norm(t, "norm_ffn", &L::ffn_norm_w);
  add_ffn<L>(t, "ffn", {&L::fc1_w, &L::fc1_b}, {&L::fc2_w, &L::fc2_b});
  return t;
}

std::vector<TensorRow<DecoderLayer>> decoder_layer_rows() {
  using L = DecoderLayer;
  std::vector<TensorRow<L>> t;
  add_norm(t, "norm_self", &L::self_norm_w);
  add_attention<L>(t, "self_attn", {&L::self_q_w}, {&L::self_k_w}, {&L::self_v_w}, {&L::self_out_w});
  add_norm(t, "norm_cross", &L::cross_norm_w);
  add_attention<L>(t, "cross_attn", {&L::cross_q_w}, {&L::cross_k_w}, {&L::cross_v_w}, {&L::cross_out_w});
  add_norm(t, "norm_ffn", &L::ffn_norm_w);
  // The trailing 2 goes with the gated feed-forward, where fc1 yields value and gate together; the
  // encoder's call has no such argument.
  add_ffn<L>(t, "ffn", {&L::fc1_w, &L::fc1_b}, {&L::fc2_w, &L::fc2_b}, 2);
  return t;
}

NameTable<MoonshineWeights> make_table() {
  using W = MoonshineWeights;
  using namespace width;
  constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;
  const Dim E{kEncModel}, D{kDecModel}, c0{kChannel0}, c1{kChannel1}, c2{kChannel2};
  NameTable<W> t;
  // Shapes follow ggml's order, innermost dimension first, so a convolution reads kernel, input
  // channels, output channels. The first convolution has no bias row.
  t.tensors({
      {&W::conv0_w, "enc.conv.0.weight", C, {Dim{kKernel0}, fixed_dim(1), c0}},
      {&W::conv1_w, "enc.conv.1.weight", C, {Dim{kKernel1}, c0, c1}},
      {&W::conv1_b, "enc.conv.1.bias", V, {c1}},
      {&W::conv2_w, "enc.conv.2.weight", C, {Dim{kKernel2}, c1, c2}},
      {&W::conv2_b, "enc.conv.2.bias", V, {c2}},
      {&W::gn_w, "enc.conv.norm.weight", V, {E}},
      {&W::gn_b, "enc.conv.norm.bias", V, {E}},
      {&W::enc_norm_w, "enc.final_norm.weight", V, {E}},
  });
  t.layers(tensor::kEncBlock, &W::enc_layers, kEncoderStack, encoder_layer_rows());
  t.tensors({
      {&W::token_embd, tensor::kTokenEmbd, M, {D, Dim{kVocab}}},
      {&W::dec_norm_w, tensor::kDecNormWeight, V, {D}},
  });
  t.layers(tensor::kDecBlock, &W::dec_layers, kDecoderStack, decoder_layer_rows());
  return t;
}

}  // namespace

const NameTable<MoonshineWeights>& weight_table() { return table_once<make_table>(); }

Widths table_widths(const MoonshineHParams& hp) {
  Widths w(width::kCount, 0);
  set_stack_widths(w, kEncoderStack, hp.enc);
  set_stack_widths(w, kDecoderStack, hp.dec);
  w[width::kVocab] = hp.dec.vocab_size;
  // Relies on the three kernel and three channel indices being consecutive. With two kernel sizes
  // kKernel2 stays 0, and a fourth entry would be ignored.
  for (size_t i = 0; i < 3; ++i) {
    if (i < hp.kernel_sizes.size()) w[width::kKernel0 + i] = hp.kernel_sizes[i];
    if (i < hp.channels.size()) w[width::kChannel0 + i] = hp.channels[i];
  }
  return w;
}

}  // namespace vocrin::moonshine
