/*
 * Describes the Whisper weights as one table that ties members of WhisperWeights to tensor names,
 * shapes and the names used by legacy files. Shapes are written as symbolic dimensions, and
 * table_widths turns a model's hyperparameters into the numbers behind them. The loader uses table
 * and widths together, first to check the file's tensors and then to bind them. Layer rows are
 * built per stack, and their legacy names are derived from the current ones by text replacement.
 */
#include "whisper/whisper_names.h"

#include <cstring>
#include <utility>

#include "whisper/whisper.h"

namespace vocrin::whisper {
namespace {

// A layer leaf's name in legacy files: its block part renamed ("norm_attn." -> "attn_ln.").
std::string legacy_leaf(const std::string& leaf) {
  // Encoder "norm_attn." and decoder "norm_self." share one legacy name; they cannot clash,
  // because each stack has its own block prefix.
  static const std::pair<const char*, const char*> kParts[] = {
      {"norm_attn.", "attn_ln."},          {"norm_self.", "attn_ln."},
      {"norm_cross.", "cross_attn_ln."},   {"norm_ffn.", "mlp_ln."},
      {"self_attn.", "attn."},             {"ffn.fc1.", "mlp.0."},
      {"ffn.fc2.", "mlp.2."},
  };
  static const std::pair<const char*, const char*> kProjections[] = {
      {".q.", ".query."}, {".k.", ".key."}, {".v.", ".value."}};
  // The block part is replaced first, then the projection: "self_attn.q.weight" becomes
  // "attn.q.weight" and then "attn.query.weight". A "cross_attn." prefix has no entry and keeps
  // its name, with only the projection rewritten.
  std::string s = leaf;
  for (const auto& [from, to] : kParts)
    if (s.rfind(from, 0) == 0) {
      // rfind with position 0 matches only at the start of the leaf, so "attn." inside another
      // word is left alone.
      s = to + s.substr(std::strlen(from));
      break;
    }
  for (const auto& [from, to] : kProjections)
    if (const size_t at = s.find(from); at != std::string::npos) s.replace(at, std::strlen(from), to);
  return s;
}

template <class Layer>
std::vector<TensorRow<Layer>> with_legacy_leaves(std::vector<TensorRow<Layer>> rows) {
  // Derives from the finished name, so it has to run after all rows of the layer are added.
  for (auto& r : rows) r.legacy = legacy_leaf(r.name);
  return rows;
}

std::vector<TensorRow<EncoderLayer>> encoder_layer_rows() {
  using L = EncoderLayer;
  std::vector<TensorRow<L>> t;
  add_norm(t, "norm_attn", &L::attn_norm_w, &L::attn_norm_b);
  // The key projection is given a weight but no bias, unlike query, value and output; the
  // decoder's two attentions follow the same pattern.
  add_attention<L>(t, "attn", {&L::q_w, &L::q_b}, {&L::k_w}, {&L::v_w, &L::v_b}, {&L::out_w, &L::out_b});
  add_norm(t, "norm_ffn", &L::ffn_norm_w, &L::ffn_norm_b);
  add_ffn<L>(t, "ffn", {&L::fc1_w, &L::fc1_b}, {&L::fc2_w, &L::fc2_b});
  return with_legacy_leaves(std::move(t));
}

std::vector<TensorRow<DecoderLayer>> decoder_layer_rows() {
  using L = DecoderLayer;
  std::vector<TensorRow<L>> t;
  add_norm(t, "norm_self", &L::self_norm_w, &L::self_norm_b);
  add_attention<L>(t, "self_attn", {&L::self_q_w, &L::self_q_b}, {&L::self_k_w}, {&L::self_v_w, &L::self_v_b},
                   {&L::self_out_w, &L::self_out_b});
  add_norm(t, "norm_cross", &L::cross_norm_w, &L::cross_norm_b);
  add_attention<L>(t, "cross_attn", {&L::cross_q_w, &L::cross_q_b}, {&L::cross_k_w}, {&L::cross_v_w, &L::cross_v_b},
                   {&L::cross_out_w, &L::cross_out_b});
  add_norm(t, "norm_ffn", &L::ffn_norm_w, &L::ffn_norm_b);
  add_ffn<L>(t, "ffn", {&L::fc1_w, &L::fc1_b}, {&L::fc2_w, &L::fc2_b});
  return with_legacy_leaves(std::move(t));
}

NameTable<WhisperWeights> make_table() {
  using W = WhisperWeights;
  using namespace width;
  constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;
  const Dim E{kEncModel}, D{kDecModel};
  NameTable<W> t;
  // Dimensions go innermost first, as in ggml: the token embedding is d_model wide with one row
  // per token, the same width and rows check_against_file uses. A trailing string is the legacy
  // name; the filterbank and window have none.
  t.tensors({
      {&W::mel_filterbank, tensor::kMelFilterbank, V, {Dim{kFftBins}, Dim{kMels}}},
      {&W::window, tensor::kWindow, V, {Dim{kFft}}},
      {&W::conv0_w, tensor::kConv0Weight, C, {fixed_dim(3), Dim{kMels}, E}, false, "encoder.conv1.weight"},
      {&W::conv0_b, tensor::kConv0Bias, V, {E}, false, "encoder.conv1.bias"},
      {&W::conv1_w, tensor::kConv1Weight, C, {fixed_dim(3), E, E}, false, "encoder.conv2.weight"},
      {&W::conv1_b, tensor::kConv1Bias, V, {E}, false, "encoder.conv2.bias"},
      {&W::enc_pos_emb, tensor::kEncPosEmb, V, {E, Dim{kSourcePositions}}, false, "encoder.positional_embedding"},
      {&W::enc_norm_w, tensor::kEncNormWeight, V, {E}, false, "encoder.ln_post.weight"},
      {&W::enc_norm_b, tensor::kEncNormBias, V, {E}, false, "encoder.ln_post.bias"},
  });
  t.layers(tensor::kEncBlock, &W::enc_layers, kEncoderStack, encoder_layer_rows(),
           tensor::kLegacyEncBlock);
  t.tensors({
      {&W::token_embd, tensor::kTokenEmbd, M, {D, Dim{kVocab}}, false, "decoder.token_embedding.weight"},
      {&W::dec_pos_emb, tensor::kDecPosEmb, V, {D, Dim{kTargetPositions}}, false, "decoder.positional_embedding"},
      {&W::dec_norm_w, tensor::kDecNormWeight, V, {D}, false, "decoder.ln.weight"},
      {&W::dec_norm_b, tensor::kDecNormBias, V, {D}, false, "decoder.ln.bias"},
  });
  t.layers(tensor::kDecBlock, &W::dec_layers, kDecoderStack, decoder_layer_rows(),
           tensor::kLegacyDecBlock);
  return t;
}

}  // namespace

const NameTable<WhisperWeights>& weight_table() { return table_once<make_table>(); }

// Has to give a value for every dimension make_table names, since an entry nobody sets stays 0 and
// no longer describes the tensor.
Widths table_widths(const WhisperHParams& hp) {
  Widths w(width::kCount, 0);
  set_stack_widths(w, kEncoderStack, hp.enc);
  set_stack_widths(w, kDecoderStack, hp.dec);
  w[width::kMels] = hp.enc.num_mel_bins;
  w[width::kFft] = hp.fe.n_fft;
  // The same formula sizes the filterbank read in load_steps: n_fft = 400 gives 201 bins.
  w[width::kFftBins] = hp.fe.n_fft / 2 + 1;
  w[width::kSourcePositions] = hp.enc.max_source_positions;
  w[width::kTargetPositions] = hp.dec.max_target_positions;
  w[width::kVocab] = hp.dec.vocab_size;
  return w;
}

}  // namespace vocrin::whisper
