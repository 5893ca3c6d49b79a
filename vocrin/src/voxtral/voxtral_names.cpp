// Voxtral's weight table: the convolutions, positions and encoder blocks, the adapter, the token
// table and output projection, the decoder layers and the output norm, in lookup order.
#include "voxtral/voxtral.h"

namespace vocrin::voxtral {
namespace {

namespace wd {
using namespace vocrin::width;
// Describes the tensors the model file must hold, with shapes written as symbolic widths that
// become numbers only once the hyperparameters are known. The enum continues the shared encoder
// numbering from its count, so the family's own indexes cannot collide with it. make_table names a
// width by index and table_widths fills the same index, so a new width must be added to both.
enum : int8_t {
  kMels = audio_encoder::width::kMels,
  kPositions = audio_encoder::width::kPositions,
  kAdapterIn = audio_encoder::width::kCount,
  kQueries,
  kKeys,
  kVocab,
  kCount
};
}  // namespace wd

NameTable<Tensors> make_table() {
  using W = Tensors;
  constexpr TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  const Dim h{wd::kDecModel};
  NameTable<W> t;
  audio_encoder::add_front_rows(t);
  audio_encoder::add_post_norm_rows(t, "enc.ln_post");
  audio_encoder::add_block_rows(t, false);
  t.tensors({
      {&W::proj1, "proj.linear_1.weight", M, {Dim{wd::kAdapterIn}, h}},
      {&W::proj2, "proj.linear_2.weight", M, {h, h}},
      {&W::token_embd, "dec.token_embd.weight", M, {h, Dim{wd::kVocab}}},
      {&W::output, "dec.output.weight", M, {h, Dim{wd::kVocab}}},
  });
  // Query and key widths are separate from the model width because heads times head_dim need not
  // equal it.
  t.layers(tensor::kDecBlock, &W::dec_blocks, kDecoderStack,
           causal_lm::layer_rows({kModelDim, kFfnDim, Dim{wd::kQueries}, Dim{wd::kKeys}}));
  t.tensors({{&W::output_norm, "dec.output_norm.weight", V, {h}}});
  return t;
}

}  // namespace

const NameTable<Tensors>& weight_table() { return table_once<make_table>(); }

Widths table_widths(const Hparams& hp) {
  Widths w(wd::kCount, 0);
  audio_encoder::set_stack_widths(w, hp.enc, hp.dec);
  w[wd::kMels] = hp.enc.num_mel_bins;
  w[wd::kPositions] = hp.enc.max_source_positions;
  w[wd::kAdapterIn] = hp.proj.input_dim;
  // Widened before multiplying. 32 heads of 128 give 4096 for queries, while 8 key/value heads
  // give 1024.
  w[wd::kQueries] = int64_t(hp.dec.n_heads) * hp.dec.head_dim;
  w[wd::kKeys] = int64_t(hp.dec.n_kv_heads) * hp.dec.head_dim;
  w[wd::kVocab] = hp.dec.vocab_size;
  return w;
}

}  // namespace vocrin::voxtral
