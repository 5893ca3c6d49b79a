// FunASR-Nano's weight table: the SAN-M stacks with their norms, the adaptor's projections and
// blocks, the token table, the decoder layers and the output norm, in lookup order.
#include "funasr_nano/funasr_nano.h"

namespace vocrin::funasr_nano {
namespace {

namespace wd {
enum : int8_t {
  kInput,      // d_input
  kModel,      // d_model
  kFfn,        // d_ff
  kKernel,     // kernel_size
  kOne,        // the single first layer
  kEncoders,   // n_blocks - 1
  kTpLayers,   // tp_blocks
  kEncDim,     // adaptor encoder_dim
  kPreFfn,     // adaptor pre_ffn_dim
  kLlm,        // adaptor llm_dim
  kBlockFfn,   // adaptor block_ffn_dim
  kBlocks,     // adaptor n_blocks
  kHidden,     // decoder hidden_size
  kInter,      // decoder intermediate_size
  kDecLayers,  // decoder n_layers
  kQueries,    // n_heads x head_dim
  kKeys,       // n_kv_heads x head_dim
  kHead,       // head_dim
  kVocab,      // vocab_size
  kCount
};
}  // namespace wd

std::vector<TensorRow<sanm::LayerWeights>> sanm_rows(Dim in) {
  return sanm::layer_rows(in, wd::kModel, wd::kFfn, wd::kKernel);
}

NameTable<FunAsrNanoWeights> make_table() {
  using W = FunAsrNanoWeights;
  constexpr TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  const Dim I{wd::kInput}, D{wd::kModel}, E{wd::kEncDim}, P{wd::kPreFfn}, L{wd::kLlm}, H{wd::kHidden};
  NameTable<W> t;
  t.layers("enc.encoders0.%d.", &W::first, StackWidths{wd::kOne, wd::kInput, wd::kFfn}, sanm_rows(I));
  t.layers("enc.encoders.%d.", &W::encoders, StackWidths{wd::kEncoders, wd::kModel, wd::kFfn}, sanm_rows(D));
  t.tensors({
      {&W::after_norm_w, "enc.after_norm.weight", V, {D}},
      {&W::after_norm_b, "enc.after_norm.bias", V, {D}},
  });
  t.layers("enc.tp_encoders.%d.", &W::tp_encoders, StackWidths{wd::kTpLayers, wd::kModel, wd::kFfn}, sanm_rows(D));
  t.tensors({
      {&W::tp_norm_w, "enc.tp_norm.weight", V, {D}},
      {&W::tp_norm_b, "enc.tp_norm.bias", V, {D}},
      {&W::linear1_w, "adaptor.linear1.weight", M, {E, P}},
      {&W::linear1_b, "adaptor.linear1.bias", V, {P}},
      {&W::linear2_w, "adaptor.linear2.weight", M, {P, L}},
      {&W::linear2_b, "adaptor.linear2.bias", V, {L}},
  });
  t.layers("adaptor.blocks.%d.", &W::adaptor_blocks, StackWidths{wd::kBlocks, wd::kLlm, wd::kBlockFfn},
           audio_encoder::block_rows(true));
  t.tensors({{&W::token_embd, "dec.token_embd.weight", M, {H, Dim{wd::kVocab}}}});
  t.layers("dec.layers.%d.", &W::dec_layers, StackWidths{wd::kDecLayers, wd::kHidden, wd::kInter},
           causal_lm::layer_rows({kModelDim, kFfnDim, Dim{wd::kQueries}, Dim{wd::kKeys}, Dim{wd::kHead}, true}));
  t.tensors({{&W::output_norm, "dec.output_norm.weight", V, {H}}});
  return t;
}

}  // namespace

const NameTable<FunAsrNanoWeights>& weight_table() { return table_once<make_table>(); }

Widths table_widths(const FunAsrNanoHparams& hp) {
  Widths w(wd::kCount, 0);
  const auto& e = hp.enc;
  const auto& a = hp.adaptor;
  const auto& d = hp.dec;
  w[wd::kInput] = e.d_input;
  w[wd::kModel] = e.d_model;
  w[wd::kFfn] = e.d_ff;
  w[wd::kKernel] = e.kernel_size;
  w[wd::kOne] = 1;
  w[wd::kEncoders] = e.n_blocks - 1;
  w[wd::kTpLayers] = e.tp_blocks;
  w[wd::kEncDim] = a.encoder_dim;
  w[wd::kPreFfn] = a.pre_ffn_dim;
  w[wd::kLlm] = a.llm_dim;
  w[wd::kBlockFfn] = a.block_ffn_dim;
  w[wd::kBlocks] = a.n_blocks;
  w[wd::kHidden] = d.hidden_size;
  w[wd::kInter] = d.intermediate_size;
  w[wd::kDecLayers] = d.n_layers;
  w[wd::kQueries] = int64_t(d.n_heads) * d.head_dim;
  w[wd::kKeys] = int64_t(d.n_kv_heads) * d.head_dim;
  w[wd::kHead] = d.head_dim;
  w[wd::kVocab] = d.vocab_size;
  return w;
}

}  // namespace vocrin::funasr_nano
