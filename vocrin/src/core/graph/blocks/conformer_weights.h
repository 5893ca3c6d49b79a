#pragma once
// The weights of a conformer encoder as its files store them (the convolutional subsampling and the
// blocks, batch norm raw and folded), the encoder's sizes, the rows of its weight table and the
// mapping onto the graph builders' records.
#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/blocks/conformer.h"
#include "core/name_table.h"
#include "core/names.h"

namespace vocrin::conformer {

// The encoder's sizes and context.
struct EncoderHParams {
  int n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0;
  int subsampling_factor = 0, subsampling_channels = 0, pos_emb_max_len = 0;
  bool use_bias = false, xscaling = false;
  int att_context_left = -1, att_context_right = -1;
  int conv_context_left = -1, conv_context_right = -1;
  int num_mels = 0;
};

struct BlockWeights {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr, *ff1_l1_w = nullptr, *ff1_l1_b = nullptr,
              *ff1_l2_w = nullptr, *ff1_l2_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr, *q_w = nullptr, *q_b = nullptr, *k_w = nullptr,
              *k_b = nullptr, *v_w = nullptr, *v_b = nullptr, *out_w = nullptr, *out_b = nullptr, *pos_w = nullptr,
              *pos_bias_u = nullptr, *pos_bias_v = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr, *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr,
              *dw_b = nullptr, *pw2_w = nullptr, *pw2_b = nullptr;
  // The convolution module's norm: batch norm (folded at load into scale and shift), or a layer
  // norm of weight bn_w and bias bn_b.
  ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
  ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr, *ff2_l1_w = nullptr, *ff2_l1_b = nullptr,
              *ff2_l2_w = nullptr, *ff2_l2_b = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct EncoderWeights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr, *conv3_w = nullptr,
              *conv3_b = nullptr, *conv5_w = nullptr, *conv5_b = nullptr, *conv6_w = nullptr, *conv6_b = nullptr;
  ggml_tensor *pre_out_w = nullptr, *pre_out_b = nullptr;
  std::vector<BlockWeights> blocks;
};

// The widths an encoder's table rows name: a family's widths start with these.
namespace width {
enum : int8_t { kLayers, kModel, kFfn, kChannels, kPreOut, kHeadDim, kHeads, kKernel, kEncoderCount };
}  // namespace width

// Frames (or mel bands) left of `n` after the three stride-2 subsampling convolutions.
int subsampled_length(int n, bool causal);

// The encoder's widths of `hp` at the front of `w` (sized to at least width::kEncoderCount).
void set_encoder_widths(Widths& w, const EncoderHParams& hp, bool causal);

// A block's rows under the leaf names of the file ("norm_ff1.weight" ...): the biases of `bias`
// last; the running statistics of a batch norm only with `batch_norm`.
std::vector<TensorRow<BlockWeights>> block_rows(bool bias, bool batch_norm);

// The subsampling rows behind `prefix` ("enc.pre_encode.conv.0.weight" ...), then the blocks
// ("enc.blocks.%d."), into the table of a record deriving from EncoderWeights.
template <class Weights>
void add_encoder_rows(NameTable<Weights>& t, const std::string& prefix, bool bias, bool batch_norm) {
  using E = EncoderWeights;
  using namespace width;
  constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;
  const Dim d{kModel}, ch{kChannels}, one = fixed_dim(1), three = fixed_dim(3);
  auto f = [](ggml_tensor* E::*field) { return static_cast<ggml_tensor* Weights::*>(field); };
  auto n = [&](const char* name) { return prefix + "enc.pre_encode." + name; };
  t.tensors({
      {f(&E::conv0_w), n("conv.0.weight"), C, {three, three, one, ch}},
      {f(&E::conv2_w), n("conv.2.weight"), C, {three, three, one, ch}},
      {f(&E::conv3_w), n("conv.3.weight"), C, {one, one, ch, ch}},
      {f(&E::conv5_w), n("conv.5.weight"), C, {three, three, one, ch}},
      {f(&E::conv6_w), n("conv.6.weight"), C, {one, one, ch, ch}},
      {f(&E::conv0_b), n("conv.0.bias"), V, {ch}},
      {f(&E::conv2_b), n("conv.2.bias"), V, {ch}},
      {f(&E::conv3_b), n("conv.3.bias"), V, {ch}},
      {f(&E::conv5_b), n("conv.5.bias"), V, {ch}},
      {f(&E::conv6_b), n("conv.6.bias"), V, {ch}},
      {f(&E::pre_out_w), n("out.weight"), M, {Dim{kPreOut}, d}},
      {f(&E::pre_out_b), n("out.bias"), V, {d}},
  });
  t.layers((prefix + tensor::kEncBlock).c_str(), static_cast<std::vector<BlockWeights> Weights::*>(&E::blocks),
           StackWidths{kLayers, kModel, kFfn}, block_rows(bias, batch_norm));
}

// The graph builders' records of the weights.
LayerWeights layer_weights(const BlockWeights& b);
PreEncodeWeights pre_encode_weights(const EncoderWeights& w);

}  // namespace vocrin::conformer
