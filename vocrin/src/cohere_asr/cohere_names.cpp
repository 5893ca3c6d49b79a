/*
 * Builds the tables that pair GGUF tensor names with fields of the weights and with symbolic
 * dimensions. Rows name their target by pointer to member, so one table serves any model; the
 * numbers come from table_widths at bind time. The table exists whole and as two halves, because
 * bind_tensors must read the vocabulary size from the embedding before it can check the second
 * half.
 */
#include "cohere_asr/cohere_names.h"

#include "aed/aed_names.h"
#include "cohere_asr/cohere.h"

namespace vocrin::cohere {
namespace {

// The kind is not the rank: pos_enc below is declared V although it has two dimensions.
constexpr TensorKind V = TensorKind::vector, M = TensorKind::matrix;

template <class L>
void norm(std::vector<TensorRow<L>>& t, const char* name, ggml_tensor* L::*w, ggml_tensor* L::*b) {
  add_norm(t, name, w, b);
}

// Names here are relative to one decoder block; make_table hands the rows to t.layers together
// with the block name.
std::vector<TensorRow<DecoderLayer>> decoder_layer_rows() {
  using L = DecoderLayer;
  std::vector<TensorRow<L>> t;
  norm(t, "norm_self", &L::norm_self_w, &L::norm_self_b);
  add_attention<L>(t, "self_attn", {&L::self_q_w, &L::self_q_b}, {&L::self_k_w, &L::self_k_b},
                   {&L::self_v_w, &L::self_v_b}, {&L::self_out_w, &L::self_out_b});
  norm(t, "norm_cross", &L::norm_cross_w, &L::norm_cross_b);
  add_attention<L>(t, "cross_attn", {&L::cross_q_w, &L::cross_q_b}, {&L::cross_k_w, &L::cross_k_b},
                   {&L::cross_v_w, &L::cross_v_b}, {&L::cross_out_w, &L::cross_out_b});
  norm(t, "norm_ff", &L::norm_ff_w, &L::norm_ff_b);
  // Dimensions are listed input first, as in ggml's ne order, so the two projections mirror each
  // other.
  add_projection<L>(t, "ff.dense_in", {&L::ff_in_w, &L::ff_in_b}, kModelDim, kFfnDim);
  add_projection<L>(t, "ff.dense_out", {&L::ff_out_w, &L::ff_out_b}, kFfnDim, kModelDim);
  return t;
}

// The two range tests overlap on TablePart::all, which therefore gets both halves with the
// embedding row between them. A row added to one half also appears in the full table.
NameTable<CohereWeights> make_table(TablePart part) {
  using W = CohereWeights;
  using namespace width;
  const Dim c{kChannels}, d{kEncModel}, H{kDecModel};
  NameTable<W> t;
  if (part != TablePart::after_embedding) {
    aed::add_conformer_encoder(t, {c, Dim{kPreOut}, Dim{kKernel}, Dim{kHeadDim}, Dim{kHeads}});
    t.tensors({
        {&W::proj_w, "enc_dec_proj.weight", M, {d, H}},
        {&W::proj_b, "enc_dec_proj.bias", V, {H}},
    });
  }
  // Left out of both halves because bind_tensors looks this tensor up itself.
  if (part == TablePart::all) t.tensors({{&W::token_embd, tensor::kTokenEmbd, M, {H, Dim{kVocab}}}});
  if (part != TablePart::before_embedding) {
    t.tensors({
        {&W::pos_enc, tensor::kPosEnc, V, {H, Dim{kPositions}}},
        {&W::embed_norm_w, "dec.embed.norm.weight", V, {H}},
        {&W::embed_norm_b, "dec.embed.norm.bias", V, {H}},
    });
    t.layers(tensor::kDecBlock, &W::dec_layers, kDecoderStack, decoder_layer_rows());
    t.tensors({
        {&W::final_norm_w, "dec.final_norm.weight", V, {H}},
        {&W::final_norm_b, "dec.final_norm.bias", V, {H}},
        {&W::head_b, tensor::kHeadBias, V, {Dim{kVocab}}},
    });
  }
  return t;
}

}  // namespace

// The first call builds all three tables, whichever is asked for; C++ makes that initialisation
// thread-safe. The returned reference stays valid until the program exits.
const NameTable<CohereWeights>& weight_table(TablePart part) {
  static const NameTable<CohereWeights> all = make_table(TablePart::all);
  static const NameTable<CohereWeights> before = make_table(TablePart::before_embedding);
  static const NameTable<CohereWeights> after = make_table(TablePart::after_embedding);
  return part == TablePart::all ? all : part == TablePart::before_embedding ? before : after;
}

Widths table_widths(const CohereHParams& hp) { return aed::table_widths(hp); }

}  // namespace vocrin::cohere
