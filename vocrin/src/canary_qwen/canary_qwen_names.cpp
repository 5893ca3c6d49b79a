// Canary-Qwen's weight table: the conformer encoder, the projection into the decoder's width, the
// token embedding, the output norm and the decoder layers, in lookup order.
#include "aed/aed_names.h"
#include "canary_qwen/canary_qwen.h"

namespace vocrin::canary_qwen {
namespace {

namespace wd {
using namespace vocrin::width;
// The slots continue from kEncDecCount, so the indices shared with the encoder-decoder families
// keep their meaning. kCount must stay last, since it sizes the vector in table_widths, and a slot
// added here needs a value there or it stays zero.
enum : int8_t { kVocab = kEncDecCount, kChannels, kPreOut, kKernel, kHeadDim, kHeads, kProjection, kKv, kDecHead, kCount };
}  // namespace wd

NameTable<Weights> make_table() {
  using B = aed::Weights;
  using W = Weights;
  constexpr TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  const Dim d{wd::kEncModel}, e{wd::kDecModel}, p{wd::kProjection};
  NameTable<W> t;
  aed::add_conformer_encoder(t, {Dim{wd::kChannels}, Dim{wd::kPreOut}, Dim{wd::kKernel}, Dim{wd::kHeadDim},
                                 Dim{wd::kHeads}});
  t.tensors({
      {&B::proj_w, "enc.proj.weight", M, {d, p}},
      {&B::proj_b, "enc.proj.bias", V, {p}},
      {&B::token_embd, "dec.token_embd.weight", M, {e, Dim{wd::kVocab}}},
      {&W::output_norm, "dec.output_norm.weight", V, {e}},
  });
  t.layers(tensor::kDecBlock, &W::layers, kDecoderStack,
           causal_lm::layer_rows({kModelDim, kFfnDim, kModelDim, Dim{wd::kKv}, Dim{wd::kDecHead}, true}));
  return t;
}

}  // namespace

const NameTable<Weights>& weight_table() { return table_once<make_table>(); }

Widths table_widths(const Hparams& hp) {
  // Each slot starts at zero, so a width that is not assigned below reads as 0.
  Widths w(wd::kCount, 0);
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  w[wd::kEncLayers] = e.n_layers;
  w[wd::kEncModel] = e.d_model;
  w[wd::kEncFfn] = e.d_ff;
  w[wd::kDecLayers] = d.n_layers;
  w[wd::kDecModel] = d.hidden_size;
  w[wd::kDecFfn] = d.intermediate_size;
  w[wd::kVocab] = d.vocab_size;
  w[wd::kChannels] = e.subsampling_channels;
  // The mel bins left after subsampling, times the channels: 256 channels, 128 mels and a factor
  // of 8 give 256 * 16 = 4096. The inner division rounds down, and a missing factor yields 0
  // instead of dividing by zero.
  w[wd::kPreOut] = e.subsampling_factor > 0 ? int64_t(e.subsampling_channels) * (hp.fe.num_mels / e.subsampling_factor) : 0;
  w[wd::kKernel] = e.conv_kernel;
  w[wd::kHeads] = e.n_heads;
  w[wd::kHeadDim] = e.n_heads > 0 ? e.d_model / e.n_heads : 0;
  // Without an explicit output size the projection lands directly on the decoder's hidden size.
  w[wd::kProjection] = hp.output_dim > 0 ? hp.output_dim : d.hidden_size;
  w[wd::kKv] = int64_t(d.n_kv_heads) * d.head_dim;
  w[wd::kDecHead] = d.head_dim;
  return w;
}

}  // namespace vocrin::canary_qwen
