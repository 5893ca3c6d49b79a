// MOSS's weight table: the encoder convolutions and positions, the encoder blocks, the adaptor,
// the token table (also the head), the decoder layers and the output norm, in lookup order.
#include "moss/moss.h"

namespace vocrin::moss {
namespace {

namespace wd {
using namespace vocrin::width;
enum : int8_t {
  kMels = kEncDecCount,
  kPositions,  // max_source_positions
  kAdaptorIn,  // merge x encoder width
  kQueries,    // nh x hd
  kKeys,       // nkv x hd
  kHead,       // hd
  kVocab,
  kCount
};
}  // namespace wd

std::vector<TensorRow<EncoderBlockWeights>> encoder_rows() {
  using L = EncoderBlockWeights;
  std::vector<TensorRow<L>> t;
  add_norm(t, "norm_attn", &L::norm_attn_w, &L::norm_attn_b);
  add_attention<L>(t, "attn", {&L::q_w, &L::q_b}, {&L::k_w}, {&L::v_w, &L::v_b}, {&L::out_w, &L::out_b});
  add_norm(t, "norm_ffn", &L::norm_ffn_w, &L::norm_ffn_b);
  add_ffn<L>(t, "ffn", {&L::fc1_w, &L::fc1_b}, {&L::fc2_w, &L::fc2_b});
  return t;
}

NameTable<Weights> make_table() {
  using W = Weights;
  constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;
  const Dim d{wd::kEncModel}, h{wd::kDecModel}, k3 = fixed_dim(3);
  NameTable<W> t;
  t.tensors({
      {&W::conv0_w, "enc.conv.0.weight", C, {k3, Dim{wd::kMels}, d}},
      {&W::conv0_b, "enc.conv.0.bias", V, {d}},
      {&W::conv1_w, "enc.conv.1.weight", C, {k3, d, d}},
      {&W::conv1_b, "enc.conv.1.bias", V, {d}},
      {&W::pos_emb, "enc.pos_emb.weight", V, {d, Dim{wd::kPositions}}},
  });
  t.layers(tensor::kEncBlock, &W::enc_blocks, kEncoderStack, encoder_rows());
  t.tensors({
      {&W::final_norm_w, "enc.final_norm.weight", V, {d}},
      {&W::final_norm_b, "enc.final_norm.bias", V, {d}},
      {&W::fc1_w, "adaptor.fc1.weight", M, {Dim{wd::kAdaptorIn}, h}},
      {&W::fc1_b, "adaptor.fc1.bias", V, {h}},
      {&W::fc2_w, "adaptor.fc2.weight", M, {h, h}},
      {&W::fc2_b, "adaptor.fc2.bias", V, {h}},
      {&W::norm_out_w, "adaptor.norm_out.weight", V, {h}},
      {&W::norm_out_b, "adaptor.norm_out.bias", V, {h}},
      {&W::token_embd, "dec.token_embd.weight", M, {h, Dim{wd::kVocab}}},
  });
  t.layers(tensor::kDecBlock, &W::dec_layers, kDecoderStack,
           causal_lm::layer_rows({kModelDim, kFfnDim, Dim{wd::kQueries}, Dim{wd::kKeys}, Dim{wd::kHead}, true}));
  t.tensors({{&W::output_norm, "dec.output_norm.weight", V, {h}}});
  return t;
}

}  // namespace

const NameTable<Weights>& weight_table() { return table_once<make_table>(); }

Widths table_widths(const HParams& hp) {
  Widths w(wd::kCount, 0);
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  w[wd::kEncLayers] = e.n_layers;
  w[wd::kEncModel] = e.d_model;
  w[wd::kEncFfn] = e.ffn_dim;
  w[wd::kDecLayers] = d.n_layers;
  w[wd::kDecModel] = d.hidden_size;
  w[wd::kDecFfn] = d.intermediate_size;
  w[wd::kMels] = e.num_mel_bins;
  w[wd::kPositions] = e.max_source_positions;
  w[wd::kAdaptorIn] = hp.adaptor_input_dim;
  w[wd::kQueries] = int64_t(d.n_heads) * d.head_dim;
  w[wd::kKeys] = int64_t(d.n_kv_heads) * d.head_dim;
  w[wd::kHead] = d.head_dim;
  w[wd::kVocab] = d.vocab_size;
  return w;
}

}  // namespace vocrin::moss
