// Canary-Qwen's weight table: the conformer encoder, the projection into the decoder's width, the
// token embedding, the output norm and the decoder layers, in lookup order.
#include "aed/aed_names.h"
#include "canary_qwen/canary_qwen.h"

namespace vocrin::canary_qwen {
namespace {

namespace wd {
using namespace vocrin::width;
enum : int8_t { kVocab = kEncDecCount, kChannels, kPreOut, kKernel, kHeadDim, kHeads, kProjection, kKv, kDecHead, kCount };
}  // namespace wd

std::vector<TensorRow<DecoderLayer>> decoder_rows() {
  using L = DecoderLayer;
  constexpr TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  const Dim kv{wd::kKv}, hd{wd::kDecHead};
  return {
      {&L::norm_attn, "norm_attn.weight", V, {kModelDim}},
      {&L::norm_ffn, "norm_ffn.weight", V, {kModelDim}},
      {&L::q, "attn.q.weight", M, {kModelDim, kModelDim}},
      {&L::k, "attn.k.weight", M, {kModelDim, kv}},
      {&L::v, "attn.v.weight", M, {kModelDim, kv}},
      {&L::o, "attn.o.weight", M, {kModelDim, kModelDim}},
      {&L::q_norm, "attn.q_norm.weight", V, {hd}},
      {&L::k_norm, "attn.k_norm.weight", V, {hd}},
      {&L::gate, "ffn.gate.weight", M, {kModelDim, kFfnDim}},
      {&L::up, "ffn.up.weight", M, {kModelDim, kFfnDim}},
      {&L::down, "ffn.down.weight", M, {kFfnDim, kModelDim}},
  };
}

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
  t.layers(tensor::kDecBlock, &W::layers, kDecoderStack, decoder_rows());
  return t;
}

}  // namespace

const NameTable<Weights>& weight_table() {
  static const NameTable<Weights> t = make_table();
  return t;
}

Widths table_widths(const Hparams& hp) {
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
  w[wd::kPreOut] = e.subsampling_factor > 0 ? int64_t(e.subsampling_channels) * (hp.fe.num_mels / e.subsampling_factor) : 0;
  w[wd::kKernel] = e.conv_kernel;
  w[wd::kHeads] = e.n_heads;
  w[wd::kHeadDim] = e.n_heads > 0 ? e.d_model / e.n_heads : 0;
  w[wd::kProjection] = hp.output_dim > 0 ? hp.output_dim : d.hidden_size;
  w[wd::kKv] = int64_t(d.n_kv_heads) * d.head_dim;
  w[wd::kDecHead] = d.head_dim;
  return w;
}

}  // namespace vocrin::canary_qwen
