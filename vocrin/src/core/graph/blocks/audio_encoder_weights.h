#pragma once
// The weights of a Whisper-style audio encoder as its files store them (a two-convolution front,
// learned positions, pre-norm transformer blocks with biased projections, a post norm), the rows
// of its weight table and the widths they name after the two stacks' own.
#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/name_table.h"
#include "core/names.h"

namespace vocrin::audio_encoder {

struct BlockWeights {
  ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *ffn_norm_w = nullptr, *ffn_norm_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// The first two convolutions (1-D over mel frames, or the first two of a 2-D front).
struct ConvWeights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
};

struct EncoderWeights : ConvWeights {
  ggml_tensor* pos_emb = nullptr;  // null where positions are computed
  std::vector<BlockWeights> enc_blocks;
  ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
};

// The widths the front's rows name: a family's own widths follow from width::kCount.
namespace width {
enum : int8_t { kMels = vocrin::width::kEncDecCount, kPositions, kCount };
}  // namespace width

// The two stacks' widths at the front of `w`: layers, d_model and ffn_dim of the encoder `e`,
// layers, hidden_size and intermediate_size of the decoder `d`.
template <class Encoder, class Decoder>
void set_stack_widths(Widths& w, const Encoder& e, const Decoder& d) {
  using namespace vocrin::width;
  w[kEncLayers] = e.n_layers;
  w[kEncModel] = e.d_model;
  w[kEncFfn] = e.ffn_dim;
  w[kDecLayers] = d.n_layers;
  w[kDecModel] = d.hidden_size;
  w[kDecFfn] = d.intermediate_size;
}

// A block's rows ("norm_attn", "attn.q" ... "ffn.fc2"); the key's bias only with `key_bias`.
std::vector<TensorRow<BlockWeights>> block_rows(bool key_bias);

// "enc.conv.0" [3, mels, d] and "enc.conv.1" [3, d, d] with their biases, into the table of a
// record deriving from ConvWeights.
template <class Weights>
void add_conv_rows(NameTable<Weights>& t) {
  using E = ConvWeights;
  constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv;
  const Dim d{vocrin::width::kEncModel}, k3 = fixed_dim(3);
  auto f = [](ggml_tensor* E::*field) { return static_cast<ggml_tensor* Weights::*>(field); };
  t.tensors({
      {f(&E::conv0_w), "enc.conv.0.weight", C, {k3, Dim{width::kMels}, d}},
      {f(&E::conv0_b), "enc.conv.0.bias", V, {d}},
      {f(&E::conv1_w), "enc.conv.1.weight", C, {k3, d, d}},
      {f(&E::conv1_b), "enc.conv.1.bias", V, {d}},
  });
}

// The convolutions and "enc.pos_emb" [d, positions].
template <class Weights>
void add_front_rows(NameTable<Weights>& t) {
  add_conv_rows(t);
  const Dim d{vocrin::width::kEncModel};
  t.tensors({{static_cast<ggml_tensor* Weights::*>(&EncoderWeights::pos_emb), "enc.pos_emb.weight",
              TensorKind::vector, {d, Dim{width::kPositions}}}});
}

// The blocks under "enc.blocks.%d.".
template <class Weights>
void add_block_rows(NameTable<Weights>& t, bool key_bias) {
  t.layers(tensor::kEncBlock, static_cast<std::vector<BlockWeights> Weights::*>(&EncoderWeights::enc_blocks),
           kEncoderStack, block_rows(key_bias));
}

// The post norm "<name>.weight" and "<name>.bias" [d].
template <class Weights>
void add_post_norm_rows(NameTable<Weights>& t, const std::string& name) {
  using E = EncoderWeights;
  const Dim d{vocrin::width::kEncModel};
  t.tensors({
      {static_cast<ggml_tensor* Weights::*>(&E::ln_post_w), name + ".weight", TensorKind::vector, {d}},
      {static_cast<ggml_tensor* Weights::*>(&E::ln_post_b), name + ".bias", TensorKind::vector, {d}},
  });
}

}  // namespace vocrin::audio_encoder
