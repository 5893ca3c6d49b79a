#pragma once
// The conformer encoder's part of a family's weight table: the subsampling stack, the encoder
// layers and their shapes, in lookup order. The families give the widths their own indices.
#include "aed/aed.h"
#include "core/name_table.h"
#include "core/names.h"

namespace vocrin::aed {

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
