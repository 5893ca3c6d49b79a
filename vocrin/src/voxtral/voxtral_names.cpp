// Voxtral's weight table: the convolutions, positions and encoder blocks, the adapter, the token
// table and output projection, the decoder layers and the output norm, in lookup order.
#include "voxtral/voxtral.h"

namespace vocrin::voxtral {
namespace {

namespace wd {
using namespace vocrin::width;
enum : int8_t {
  kMels = kEncDecCount,
  kPositions,
  kAdapterIn,
  kQueries,
  kKeys,
  kVocab,
  kCount
};
}  // namespace wd

std::vector<TensorRow<EncoderBlock>> encoder_rows() {
  using L = EncoderBlock;
  std::vector<TensorRow<L>> t;
  add_norm(t, "norm_attn", &L::attn_norm_w, &L::attn_norm_b);
  add_attention<L>(t, "attn", {&L::q_w, &L::q_b}, {&L::k_w}, {&L::v_w, &L::v_b}, {&L::out_w, &L::out_b});
  add_norm(t, "norm_ffn", &L::ffn_norm_w, &L::ffn_norm_b);
  add_ffn<L>(t, "ffn", {&L::fc1_w, &L::fc1_b}, {&L::fc2_w, &L::fc2_b});
  return t;
}

NameTable<Tensors> make_table() {
  using W = Tensors;
  constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;
  const Dim d{wd::kEncModel}, h{wd::kDecModel}, k3 = fixed_dim(3);
  NameTable<W> t;
  t.tensors({
      {&W::conv0_w, "enc.conv.0.weight", C, {k3, Dim{wd::kMels}, d}},
      {&W::conv0_b, "enc.conv.0.bias", V, {d}},
      {&W::conv1_w, "enc.conv.1.weight", C, {k3, d, d}},
      {&W::conv1_b, "enc.conv.1.bias", V, {d}},
      {&W::pos_emb, "enc.pos_emb.weight", V, {d, Dim{wd::kPositions}}},
      {&W::ln_post_w, "enc.ln_post.weight", V, {d}},
      {&W::ln_post_b, "enc.ln_post.bias", V, {d}},
  });
  t.layers(tensor::kEncBlock, &W::enc_blocks, kEncoderStack, encoder_rows());
  t.tensors({
      {&W::proj1, "proj.linear_1.weight", M, {Dim{wd::kAdapterIn}, h}},
      {&W::proj2, "proj.linear_2.weight", M, {h, h}},
      {&W::token_embd, "dec.token_embd.weight", M, {h, Dim{wd::kVocab}}},
      {&W::output, "dec.output.weight", M, {h, Dim{wd::kVocab}}},
  });
  t.layers(tensor::kDecBlock, &W::dec_blocks, kDecoderStack,
           causal_lm::layer_rows({kModelDim, kFfnDim, Dim{wd::kQueries}, Dim{wd::kKeys}}));
  t.tensors({{&W::output_norm, "dec.output_norm.weight", V, {h}}});
  return t;
}

}  // namespace

const NameTable<Tensors>& weight_table() { return table_once<make_table>(); }

Widths table_widths(const Hparams& hp) {
  Widths w(wd::kCount, 0);
  w[wd::kEncLayers] = hp.enc.n_layers;
  w[wd::kEncModel] = hp.enc.d_model;
  w[wd::kEncFfn] = hp.enc.ffn_dim;
  w[wd::kDecLayers] = hp.dec.n_layers;
  w[wd::kDecModel] = hp.dec.hidden_size;
  w[wd::kDecFfn] = hp.dec.intermediate_size;
  w[wd::kMels] = hp.enc.num_mel_bins;
  w[wd::kPositions] = hp.enc.max_source_positions;
  w[wd::kAdapterIn] = hp.proj.input_dim;
  w[wd::kQueries] = int64_t(hp.dec.n_heads) * hp.dec.head_dim;
  w[wd::kKeys] = int64_t(hp.dec.n_kv_heads) * hp.dec.head_dim;
  w[wd::kVocab] = hp.dec.vocab_size;
  return w;
}

}  // namespace vocrin::voxtral
