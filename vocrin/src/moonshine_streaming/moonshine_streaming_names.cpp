/*
 * Builds one table that ties each weight's name to its struct member, kind and shape, with the
 * shapes given as symbolic widths instead of numbers. table_widths supplies the numbers for a
 * given set of hyperparameters, indexed by the width enum. Checking a file and binding its tensors
 * both combine the two, so a weight added here is covered by both. A new symbolic width must also
 * be filled in table_widths, or it stays 0.
 */
#include "moonshine_streaming/moonshine_streaming_names.h"

#include "moonshine_streaming/moonshine_streaming.h"

namespace vocrin::moonshine_streaming {
namespace {

// The attention projections are [E, n_heads x head_dim]; no norm or projection has a bias.
std::vector<TensorRow<EncoderLayer>> encoder_layer_rows() {
  using L = EncoderLayer;
  constexpr TensorKind M = TensorKind::matrix;
  // The encoder's heads get a width of their own because validate_hparams lets n_heads * head_dim
  // be smaller than d_model.
  const Dim heads{width::kEncHeads};
  std::vector<TensorRow<L>> t;
  add_norm(t, "norm_attn", &L::attn_norm_w);
  t.push_back({&L::q_w, "attn.q.weight", M, {kModelDim, heads}});
  t.push_back({&L::k_w, "attn.k.weight", M, {kModelDim, heads}});
  t.push_back({&L::v_w, "attn.v.weight", M, {kModelDim, heads}});
  t.push_back({&L::out_w, "attn.out.weight", M, {heads, kModelDim}});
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
  add_ffn<L>(t, "ffn", {&L::fc1_w, &L::fc1_b}, {&L::fc2_w, &L::fc2_b}, 2);
  return t;
}

// The order of the calls is the lookup order. The layer rows are written once and repeated for
// each layer of their stack.
NameTable<MoonshineStreamingWeights> make_table() {
  using W = MoonshineStreamingWeights;
  using namespace width;
  constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;
  // The first convolution doubles the width and the second brings it back: with a d_model of 320
  // the kernels are [5, 320, 640] and [5, 640, 320].
  const Dim E{kEncModel}, E2{kEncModel, 2}, D{kDecModel};
  NameTable<W> t;
  t.tensors({
      {&W::log_k, tensor::kLogK, V, {fixed_dim(1)}},
      {&W::linear_w, tensor::kEmbedderLinear, M, {Dim{kFrameLen}, E}},
      {&W::conv1_w, tensor::kConv1Weight, C, {fixed_dim(5), E, E2}},
      {&W::conv1_b, tensor::kConv1Bias, V, {E2}},
      {&W::conv2_w, tensor::kConv2Weight, C, {fixed_dim(5), E2, E}},
      {&W::conv2_b, tensor::kConv2Bias, V, {E}},
      {&W::enc_norm_w, tensor::kEncNormWeight, V, {E}},
  });
  t.layers(tensor::kEncBlock, &W::enc_layers, kEncoderStack, encoder_layer_rows());
  TensorRow<W> proj{&W::proj, tensor::kAdapterProj, M, {E, Dim{kAdapterOut}}};
  proj.optional = true;  // present exactly when adapter_has_proj (the file check says so)
  t.tensors({
      {&W::pos_emb, tensor::kPosEmb, M, {E, Dim{kPositions}}},
      proj,
      {&W::token_embd, tensor::kTokenEmbd, M, {D, Dim{kVocab}}},
      {&W::dec_norm_w, tensor::kDecNormWeight, V, {D}},
      {&W::lm_head, tensor::kLmHead, M, {D, Dim{kVocab}}},
  });
  t.layers(tensor::kDecBlock, &W::dec_layers, kDecoderStack, decoder_layer_rows());
  return t;
}

}  // namespace

const NameTable<MoonshineStreamingWeights>& weight_table() { return table_once<make_table>(); }

// Expects hyperparameters that passed validation; the values are copied without further checks.
// Slots nobody sets stay 0.
Widths table_widths(const MoonshineStreamingHParams& hp) {
  Widths w(width::kCount, 0);
  set_stack_widths(w, kEncoderStack, hp.enc);
  set_stack_widths(w, kDecoderStack, hp.dec);
  w[width::kVocab] = hp.dec.vocab_size;
  w[width::kFrameLen] = hp.enc.frame_len;
  w[width::kEncHeads] = int64_t(hp.enc.n_heads) * hp.enc.head_dim;
  w[width::kPositions] = hp.dec.max_position_embeddings;
  // Zero stands for no projection, and check_against_file drops that row before the shapes are
  // compared.
  w[width::kAdapterOut] = hp.adapter_has_proj ? hp.dec.d_model : 0;
  return w;
}

}  // namespace vocrin::moonshine_streaming
