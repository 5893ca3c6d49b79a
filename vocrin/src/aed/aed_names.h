#pragma once
// The conformer encoder's part of a family's weight table: the subsampling stack, the encoder
// layers and their shapes, in lookup order. The families give the widths their own indices.
#include "aed/aed.h"
#include "core/name_table.h"
#include "core/names.h"

namespace vocrin::aed {

// The widths of an encoder-decoder family: the two stacks' (core's), then these.
namespace width {
using namespace vocrin::width;
enum : int8_t {
  kVocab = kEncDecCount,
  kPositions,  // S
  kChannels,   // C
  kPreOut,     // C x (m / s)
  kKernel,
  kHeadDim,
  kHeads,
  kCount
};
}  // namespace width

// The widths of a model of these sizes (hp.enc, hp.dec, hp.vocab and hp.fe.num_mels).
template <class HParams>
Widths table_widths(const HParams& hp) {
  Widths w(width::kCount, 0);
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  w[width::kEncLayers] = e.n_layers;
  w[width::kEncModel] = e.d_model;
  w[width::kEncFfn] = e.d_ff;
  w[width::kDecLayers] = d.n_layers;
  w[width::kDecModel] = d.hidden_size;
  w[width::kDecFfn] = d.inner_size;
  w[width::kVocab] = hp.vocab;
  w[width::kPositions] = d.max_seq_len;
  w[width::kChannels] = e.subsampling_channels;
  w[width::kPreOut] =
      e.subsampling_factor > 0 ? int64_t(e.subsampling_channels) * (hp.fe.num_mels / e.subsampling_factor) : 0;
  w[width::kKernel] = e.conv_kernel;
  w[width::kHeads] = e.n_heads;
  w[width::kHeadDim] = e.n_heads > 0 ? e.d_model / e.n_heads : 0;
  return w;
}

// One encoder layer: feed-forward, relative-position attention, convolution module with its batch
// norm, feed-forward and the output norm.
std::vector<TensorRow<EncoderLayer>> encoder_layer_rows(Dim kernel, Dim head_dim, Dim heads);

// The widths the encoder's tables read, as the family indexes them.
struct EncoderDims {
  Dim channels, pre_out, kernel, head_dim, heads;
};

// "enc.pre_encode.*" (the five convolutions and the output projection [pre_out, d]), then the
// layers "enc.blocks.%d.*", into a table of any record deriving from aed::Weights.
template <class W>
void add_conformer_encoder(NameTable<W>& t, const EncoderDims& e) {
  constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;
  const Dim c = e.channels, three = fixed_dim(3), one = fixed_dim(1), d{width::kEncModel};
  using B = Weights;
  t.tensors({
      {&B::conv0_w, "enc.pre_encode.conv.0.weight", C, {three, three, one, c}},
      {&B::conv0_b, "enc.pre_encode.conv.0.bias", V, {c}},
      {&B::conv2_w, "enc.pre_encode.conv.2.weight", C, {three, three, one, c}},
      {&B::conv2_b, "enc.pre_encode.conv.2.bias", V, {c}},
      {&B::conv3_w, "enc.pre_encode.conv.3.weight", C, {one, one, c, c}},
      {&B::conv3_b, "enc.pre_encode.conv.3.bias", V, {c}},
      {&B::conv5_w, "enc.pre_encode.conv.5.weight", C, {three, three, one, c}},
      {&B::conv5_b, "enc.pre_encode.conv.5.bias", V, {c}},
      {&B::conv6_w, "enc.pre_encode.conv.6.weight", C, {one, one, c, c}},
      {&B::conv6_b, "enc.pre_encode.conv.6.bias", V, {c}},
      {&B::pre_out_w, "enc.pre_encode.out.weight", M, {e.pre_out, d}},
      {&B::pre_out_b, "enc.pre_encode.out.bias", V, {d}},
  });
  std::vector<EncoderLayer> W::*layers = &B::enc_layers;
  t.template layers<EncoderLayer>(tensor::kEncBlock, layers, kEncoderStack,
                                  encoder_layer_rows(e.kernel, e.head_dim, e.heads));
}

}  // namespace vocrin::aed
