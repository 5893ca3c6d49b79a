// Qwen3-ASR's weight table: the convolution front, the encoder blocks, the projector, the token
// table, the decoder layers and the output norm, in lookup order.
#include "qwen3_asr/qwen3_asr.h"

namespace vocrin::qwen3_asr {
namespace {

namespace wd {
using namespace vocrin::width;
enum : int8_t {
  // Numbering starts at kEncDecCount, so these indices follow the shared ones from vocrin::width
  // and a single Widths vector of kCount entries holds both sets.
  kChannels = kEncDecCount,  // C
  kConvOutIn,                // C x F3
  kOutput,                   // o
  kQueries,                  // nh x hd
  kKeys,                     // nkv x hd
  kHead,                     // hd
  kVocab,
  kCount
};
}  // namespace wd

NameTable<Weights> make_table() {
  using W = Weights;
  constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;
  const Dim c{wd::kChannels}, d{wd::kEncModel}, o{wd::kOutput}, h{wd::kDecModel}, k3 = fixed_dim(3);
  NameTable<W> t;
  // Dimensions are in ggml order, fastest first: a kernel is {3, 3, in, out}, which is why only
  // conv0 has 1 in third place, and a matrix is {in, out}, so proj2 takes rows of d to rows of o.
  t.tensors({
      {&W::conv0_w, "enc.conv.0.weight", C, {k3, k3, fixed_dim(1), c}},
      {&W::conv0_b, "enc.conv.0.bias", V, {c}},
      {&W::conv1_w, "enc.conv.1.weight", C, {k3, k3, c, c}},
      {&W::conv1_b, "enc.conv.1.bias", V, {c}},
      {&W::conv2_w, "enc.conv.2.weight", C, {k3, k3, c, c}},
      {&W::conv2_b, "enc.conv.2.bias", V, {c}},
      {&W::conv_out_w, "enc.conv_out.weight", M, {Dim{wd::kConvOutIn}, d}},
  });
  audio_encoder::add_block_rows(t, true);
  audio_encoder::add_post_norm_rows(t, "enc.ln_post");
  t.tensors({
      {&W::proj1_w, "enc.proj1.weight", M, {d, d}},
      {&W::proj1_b, "enc.proj1.bias", V, {d}},
      {&W::proj2_w, "enc.proj2.weight", M, {d, o}},
      {&W::proj2_b, "enc.proj2.bias", V, {o}},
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
  // Sized by kCount and zeroed, so a width that nobody sets below stays 0.
  Widths w(wd::kCount, 0);
  const auto& e = hp.enc;
  const auto& d = hp.dec;
  audio_encoder::set_stack_widths(w, e, d);
  // Three halvings, each rounded up: 100 mel bins give 50, 25, then 13, where a plain 100 / 8
  // would give 12 and the projection's input width would not match.
  const int64_t F = e.num_mel_bins, F3 = (((F + 1) / 2 + 1) / 2 + 1) / 2;
  w[wd::kChannels] = e.downsample_hidden;
  w[wd::kConvOutIn] = int64_t(e.downsample_hidden) * F3;
  w[wd::kOutput] = e.output_dim;
  // Widened before multiplying, so the product is formed in 64 bits.
  w[wd::kQueries] = int64_t(d.n_heads) * d.head_dim;
  w[wd::kKeys] = int64_t(d.n_kv_heads) * d.head_dim;
  w[wd::kHead] = d.head_dim;
  w[wd::kVocab] = d.vocab_size;
  return w;
}

}  // namespace vocrin::qwen3_asr
