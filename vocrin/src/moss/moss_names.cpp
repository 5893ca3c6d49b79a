// MOSS's weight table: the encoder convolutions and positions, the encoder blocks, the adaptor,
// the token table (also the head), the decoder layers and the output norm, in lookup order.
#include "moss/moss.h"

namespace vocrin::moss {
namespace {

namespace wd {
using namespace vocrin::width;
enum : int8_t {
  kMels = audio_encoder::width::kMels,
  kPositions = audio_encoder::width::kPositions,  // max_source_positions
  kAdaptorIn = audio_encoder::width::kCount,  // merge x encoder width
  kQueries,    // nh x hd
  kKeys,       // nkv x hd
  kHead,       // hd
  kVocab,
  kCount
};
}  // namespace wd

NameTable<Weights> make_table() {
  using W = Weights;
  constexpr TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  const Dim h{wd::kDecModel};
  NameTable<W> t;
  audio_encoder::add_front_rows(t);
  audio_encoder::add_block_rows(t, false);
  audio_encoder::add_post_norm_rows(t, "enc.final_norm");
  t.tensors({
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
  audio_encoder::set_stack_widths(w, e, d);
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
