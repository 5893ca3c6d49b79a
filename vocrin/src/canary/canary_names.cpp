/*
 * Builds the tables that tie GGUF tensor names to the fields of aed::Weights, with the kind and
 * dimensions expected of each tensor. make_table lays down encoder, optional projection, token
 * embedding and decoder in that order, taking the repeated decoder rows from decoder_layer_rows.
 * weight_table builds the six variants once and hands out references to them, so callers share
 * read-only tables. Dimensions are symbolic here and get their numbers from the Widths that
 * table_widths derives from a model's hyperparameters.
 */
#include "canary/canary_names.h"

#include "aed/aed_names.h"
#include "canary/canary.h"

namespace vocrin::canary {
namespace {

using aed::DecoderLayer;
using aed::EncoderLayer;
using W = aed::Weights;
constexpr TensorKind V = TensorKind::vector, M = TensorKind::matrix;

std::vector<TensorRow<DecoderLayer>> decoder_layer_rows() {
  using L = DecoderLayer;
  const Dim D = kModelDim;
  std::vector<TensorRow<L>> t;
  add_norm(t, "norm1", &L::norm_self_w, &L::norm_self_b);
  add_projection<L>(t, "self_attn.q", {&L::self_q_w, &L::self_q_b}, D, D);
  add_projection<L>(t, "self_attn.k", {&L::self_k_w, &L::self_k_b}, D, D);
  add_projection<L>(t, "self_attn.v", {&L::self_v_w, &L::self_v_b}, D, D);
  add_projection<L>(t, "self_attn.o", {&L::self_out_w, &L::self_out_b}, D, D);
  add_norm(t, "norm2", &L::norm_cross_w, &L::norm_cross_b);
  add_projection<L>(t, "cross_attn.q", {&L::cross_q_w, &L::cross_q_b}, D, D);
  add_projection<L>(t, "cross_attn.k", {&L::cross_k_w, &L::cross_k_b}, D, D);
  add_projection<L>(t, "cross_attn.v", {&L::cross_v_w, &L::cross_v_b}, D, D);
  add_projection<L>(t, "cross_attn.o", {&L::cross_out_w, &L::cross_out_b}, D, D);
  add_norm(t, "norm3", &L::norm_ff_w, &L::norm_ff_b);
  add_projection<L>(t, "ffn.up", {&L::ff_in_w, &L::ff_in_b}, D, kFfnDim);
  add_projection<L>(t, "ffn.down", {&L::ff_out_w, &L::ff_out_b}, kFfnDim, D);
  return t;
}

NameTable<W> make_table(bool projection, TablePart part) {
  using namespace width;
  const Dim c{kChannels}, d{kEncModel}, D{kDecModel}, Vd{kVocab};
  NameTable<W> t;
  // The two outer conditions are negative so that `all` passes both: it equals the before part,
  // the embedding row and the after part, in that order. A row added to one part therefore shows
  // up in `all` too.
  if (part != TablePart::after_embedding) {
    aed::add_conformer_encoder(t, {c, Dim{kPreOut}, Dim{kKernel}, Dim{kHeadDim}, Dim{kHeads}});
    if (projection)
      t.tensors({{&W::proj_w, "enc.proj.weight", M, {d, D}}, {&W::proj_b, "enc.proj.bias", V, {D}}});
  }
  if (part == TablePart::all) t.tensors({{&W::token_embd, tensor::kTokenEmbd, M, {D, Vd}}});
  if (part != TablePart::before_embedding) {
    t.tensors({
        {&W::pos_enc, "dec.embed.pos_enc", V, {D, Dim{kPositions}}},
        {&W::embed_norm_w, "dec.embed.norm.weight", V, {D}},
        {&W::embed_norm_b, "dec.embed.norm.bias", V, {D}},
    });
    t.layers(tensor::kDecLayer, &W::dec_layers, kDecoderStack, decoder_layer_rows());
    t.tensors({
        {&W::final_norm_w, "dec.norm.weight", V, {D}},
        {&W::final_norm_b, "dec.norm.bias", V, {D}},
        {&W::head_w, "dec.head.weight", M, {D, Vd}},
        {&W::head_b, "dec.head.bias", V, {Vd}},
    });
  }
  return t;
}

}  // namespace

const NameTable<aed::Weights>& weight_table(bool projection, TablePart part) {
  // Built on the first call and kept until exit, so returned references stay valid. Columns follow
  // the enumerator order of TablePart, since the lookup indexes by its integer value: (true,
  // before_embedding) reads tables[1][1].
  static const NameTable<W> tables[2][3] = {
      {make_table(false, TablePart::all), make_table(false, TablePart::before_embedding),
       make_table(false, TablePart::after_embedding)},
      {make_table(true, TablePart::all), make_table(true, TablePart::before_embedding),
       make_table(true, TablePart::after_embedding)}};
  return tables[projection ? 1 : 0][int(part)];
}

Widths table_widths(const CanaryHParams& hp) { return aed::table_widths(hp); }

}  // namespace vocrin::canary
