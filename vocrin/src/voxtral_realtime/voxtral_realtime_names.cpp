// The Voxtral realtime weight table: the causal convolution front, the final norm and the encoder
// layers, the projector, the token table, the decoder layers with their ada MLPs, the output norm
// and the time-embedding frequencies, in lookup order.
#include "voxtral_realtime/voxtral_realtime.h"

namespace vocrin::voxtral_realtime {
namespace {

namespace wd {
using namespace vocrin::width;
// The first numbers belong to the audio encoder's shared widths. kMels reuses its slot there, and
// kEncHeads starts at that enum's kCount, so the slots added here follow without overlap. Add new
// slots before the final kCount, which sizes the vector in table_widths.
enum : int8_t {
  kMels = audio_encoder::width::kMels,
  kEncHeads = audio_encoder::width::kCount,  // n_heads x head_dim of the encoder
  kProjIn,
  kQueries,
  kKeys,
  kAda,
  kVocab,
  kFreqs,
  kCount
};
}  // namespace wd

constexpr TensorKind V = TensorKind::vector, M = TensorKind::matrix;

// Shapes name the input width first. The query width has its own slot because heads x head_dim
// need not equal the model width: 32 heads of 64 give 2048 beside a d_model of 1280. attn.k,
// ffn.gate and ffn.up have no bias row.
std::vector<TensorRow<EncoderLayer>> encoder_rows() {
  using L = EncoderLayer;
  const Dim q{wd::kEncHeads};
  return {
      {&L::norm_attn, "norm_attn.weight", V, {kModelDim}},
      {&L::q, "attn.q.weight", M, {kModelDim, q}},
      {&L::q_b, "attn.q.bias", V, {q}},
      {&L::k, "attn.k.weight", M, {kModelDim, q}},
      {&L::v, "attn.v.weight", M, {kModelDim, q}},
      {&L::v_b, "attn.v.bias", V, {q}},
      {&L::out, "attn.out.weight", M, {q, kModelDim}},
      {&L::out_b, "attn.out.bias", V, {kModelDim}},
      {&L::norm_ffn, "norm_ffn.weight", V, {kModelDim}},
      {&L::gate, "ffn.gate.weight", M, {kModelDim, kFfnDim}},
      {&L::up, "ffn.up.weight", M, {kModelDim, kFfnDim}},
      {&L::down, "ffn.down.weight", M, {kFfnDim, kModelDim}},
      {&L::down_b, "ffn.down.bias", V, {kModelDim}},
  };
}

// The shared decoder rows come first and the ada pair is appended. The pair goes from the model
// width to ada_hidden and back, so its output fits a decoder row.
std::vector<TensorRow<DecoderLayer>> decoder_rows() {
  using L = DecoderLayer;
  const Dim a{wd::kAda};
  auto rows = causal_lm::layer_rows<L>({kModelDim, kFfnDim, Dim{wd::kQueries}, Dim{wd::kKeys}});
  rows.push_back({&L::ada1, "ada.linear_1.weight", M, {kModelDim, a}});
  rows.push_back({&L::ada2, "ada.linear_2.weight", M, {a, kModelDim}});
  return rows;
}

NameTable<Weights> make_table() {
  using W = Weights;
  const Dim d{wd::kEncModel}, h{wd::kDecModel};
  NameTable<W> t;
  audio_encoder::add_conv_rows(t);
  t.tensors({{&W::final_norm, "enc.final_norm.weight", V, {d}}});
  t.layers(tensor::kEncBlock, &W::enc_layers, kEncoderStack, encoder_rows());
  t.tensors({
      {&W::proj1, "proj.linear_1.weight", M, {Dim{wd::kProjIn}, h}},
      {&W::proj2, "proj.linear_2.weight", M, {h, h}},
      {&W::token_embd, "dec.token_embd.weight", M, {h, Dim{wd::kVocab}}},
  });
  t.layers(tensor::kDecBlock, &W::dec_layers, kDecoderStack, decoder_rows());
  t.tensors({
      {&W::output_norm, "dec.output_norm.weight", V, {h}},
      {&W::inv_freq, "dec.time_embed.inv_freq", V, {Dim{wd::kFreqs}}},
  });
  return t;
}

}  // namespace

// The file check and the binding in load_steps both go through this table, so a row added here
// takes part in both.
const NameTable<Weights>& weight_table() { return table_once<make_table>(); }

Widths table_widths(const Hparams& hp) {
  Widths w(wd::kCount, 0);
  audio_encoder::set_stack_widths(w, hp.enc, hp.dec);
  w[wd::kMels] = hp.enc.num_mel_bins;
  w[wd::kEncHeads] = int64_t(hp.enc.n_heads) * hp.enc.head_dim;
  w[wd::kProjIn] = hp.proj.input_dim;
  // With 32 query heads of 128 this is 4096, and 8 key heads make the next width 1024.
  w[wd::kQueries] = int64_t(hp.dec.n_heads) * hp.dec.head_dim;
  w[wd::kKeys] = int64_t(hp.dec.n_kv_heads) * hp.dec.head_dim;
  w[wd::kAda] = hp.time.ada_hidden;
  w[wd::kVocab] = hp.dec.vocab_size;
  w[wd::kFreqs] = hp.time.embed_dim / 2;
  return w;
}

}  // namespace vocrin::voxtral_realtime
