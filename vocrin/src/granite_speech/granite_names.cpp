// Granite Speech's weight table: the encoder's input and CTC projections and conformer blocks, the
// Q-Former's queries, blocks and output projection, the decoder's embedding, layers, output norm
// and (untied) head, in lookup order.
#include "granite_speech/granite.h"

namespace vocrin::granite {
namespace {

namespace wd {
// Slot numbers into the Widths vector. The rows below name a slot wherever a shape depends on the
// model, and table_widths puts the number into it, so a new slot needs both an entry here and an
// assignment there. kCount sizes the vector and has to stay last.
enum : int8_t {
  kEncLayers, kEncHidden, kEncFfn, kInput, kOutput, kAttn, kAttn2, kHeadDim, kRelRows, kConv, kConv2, kKernel,
  kQLayers, kQHidden, kQFfn, kQSource, kDecLayers, kDecHidden, kDecFfn, kVocab, kDecQ, kDecKv, kCount
};
}  // namespace wd

constexpr TensorKind V = TensorKind::vector, C = TensorKind::conv, M = TensorKind::matrix;

// The Dims are positional and share one type, so swapping two still compiles and gives the block
// tensors wrong shapes.
std::vector<TensorRow<EncoderBlock>> encoder_rows() {
  return vocrin::granite_conformer::block_rows({Dim{wd::kEncHidden}, Dim{wd::kEncFfn}, Dim{wd::kAttn},
                                                Dim{wd::kAttn2}, Dim{wd::kHeadDim}, Dim{wd::kRelRows},
                                                Dim{wd::kConv}, Dim{wd::kConv2}, Dim{wd::kKernel}},
                                               '.');
}

std::vector<TensorRow<QFormerBlock>> qformer_rows() {
  using L = QFormerBlock;
  // r is the width of the encoder states that cross attention reads. It may differ from q, the
  // Q-Former's own width.
  const Dim q{wd::kQHidden}, f{wd::kQFfn}, r{wd::kQSource};
  std::vector<TensorRow<L>> rows;
  // Adds a weight and its bias together. The input width comes first, as ggml puts the row length
  // in dimension 0. For example "cross_attn.k" gives cross_attn.k.weight of {r, q} and
  // cross_attn.k.bias of {q}.
  auto proj = [&](ggml_tensor* L::*w, ggml_tensor* L::*b, const std::string& name, Dim in, Dim out) {
    rows.push_back({w, name + ".weight", M, {in, out}});
    rows.push_back({b, name + ".bias", V, {out}});
  };
  auto norm = [&](ggml_tensor* L::*w, ggml_tensor* L::*b, const std::string& name) {
    rows.push_back({w, name + ".weight", V, {q}});
    rows.push_back({b, name + ".bias", V, {q}});
  };
  proj(&L::sa_q_w, &L::sa_q_b, "self_attn.q", q, q);
  proj(&L::sa_k_w, &L::sa_k_b, "self_attn.k", q, q);
  proj(&L::sa_v_w, &L::sa_v_b, "self_attn.v", q, q);
  proj(&L::sa_out_w, &L::sa_out_b, "self_attn.out", q, q);
  norm(&L::norm_sa_w, &L::norm_sa_b, "norm_self_attn");
  proj(&L::ca_q_w, &L::ca_q_b, "cross_attn.q", q, q);
  // Keys and values are projected from the encoder states, so they take r in. The query and output
  // projections stay at q on both sides.
  proj(&L::ca_k_w, &L::ca_k_b, "cross_attn.k", r, q);
  proj(&L::ca_v_w, &L::ca_v_b, "cross_attn.v", r, q);
  proj(&L::ca_out_w, &L::ca_out_b, "cross_attn.out", q, q);
  norm(&L::norm_ca_w, &L::norm_ca_b, "norm_cross_attn");
  proj(&L::ffn_up_w, &L::ffn_up_b, "ffn.up", q, f);
  proj(&L::ffn_down_w, &L::ffn_down_b, "ffn.down", f, q);
  norm(&L::norm_ffn_w, &L::norm_ffn_b, "norm_ffn");
  return rows;
}

NameTable<Weights> make_table(bool untied) {
  using W = Weights;
  const Dim h{wd::kEncHidden}, o{wd::kOutput}, q{wd::kQHidden}, t{wd::kDecHidden};
  NameTable<W> tab;
  // The two CTC projections mirror each other: ctc_proj goes from h to o, and ctc_bypass brings o
  // back to h.
  tab.tensors({
      {&W::input_linear_w, "enc.input_linear.weight", M, {Dim{wd::kInput}, h}},
      {&W::input_linear_b, "enc.input_linear.bias", V, {h}},
      {&W::ctc_proj_w, "enc.ctc_proj.weight", M, {h, o}},
      {&W::ctc_proj_b, "enc.ctc_proj.bias", V, {o}},
      {&W::ctc_bypass_w, "enc.ctc_bypass.weight", M, {o, h}},
      {&W::ctc_bypass_b, "enc.ctc_bypass.bias", V, {h}},
  });
  tab.layers(tensor::kEncBlock, &W::blocks, StackWidths{wd::kEncLayers, wd::kEncHidden, wd::kEncFfn}, encoder_rows());
  // The query tensor mixes a model-dependent width with two fixed sizes, 3 and 1, which do not
  // come from the hyperparameters.
  tab.tensors({
      {&W::query, "proj.query", M, {q, fixed_dim(3), fixed_dim(1)}},
      {&W::proj_linear_w, "proj.linear.weight", M, {q, t}},
      {&W::proj_linear_b, "proj.linear.bias", V, {t}},
      {&W::final_norm_w, "proj.qformer.final_norm.weight", V, {q}},
      {&W::final_norm_b, "proj.qformer.final_norm.bias", V, {q}},
  });
  tab.layers("proj.qformer.blocks.%d.", &W::qformer, StackWidths{wd::kQLayers, wd::kQHidden, wd::kQFfn},
             qformer_rows());
  tab.tensors({{&W::token_embd, "dec.token_embd.weight", M, {t, Dim{wd::kVocab}}}});
  tab.layers(tensor::kDecBlock, &W::layers, StackWidths{wd::kDecLayers, wd::kDecHidden, wd::kDecFfn},
             causal_lm::layer_rows({t, Dim{wd::kDecFfn}, Dim{wd::kDecQ}, Dim{wd::kDecKv}}));
  tab.tensors({{&W::output_norm, "dec.output_norm.weight", V, {t}}});
  // Added last, so both tables agree up to this row. The head has the same shape as the token
  // embedding.
  if (untied) tab.tensors({{&W::output, "dec.output.weight", M, {t, Dim{wd::kVocab}}}});
  return tab;
}

}  // namespace

// Both tables are built on the first call and live until the program ends, so callers may keep the
// reference. Initialisation of function statics is thread-safe.
const NameTable<Weights>& weight_table(bool untied) {
  static const NameTable<Weights> tied = make_table(false), own = make_table(true);
  return untied ? own : tied;
}

Widths table_widths(const Hparams& hp) {
  Widths w(wd::kCount, 0);
  const auto& e = hp.enc;
  const auto& p = hp.proj;
  const auto& d = hp.dec;
  // The casts make the products 64-bit. With 8 heads of 128, A is 1024 and kAttn2 becomes 2048.
  const int64_t A = int64_t(e.n_heads) * e.head_dim, E = int64_t(e.hidden) * e.conv_expansion;
  w[wd::kEncLayers] = e.n_layers;
  w[wd::kEncHidden] = e.hidden;
  w[wd::kEncFfn] = int64_t(e.hidden) * e.feedforward_mult;
  w[wd::kInput] = e.input_dim;
  w[wd::kOutput] = e.output_dim;
  w[wd::kAttn] = A;
  w[wd::kAttn2] = 2 * A;
  w[wd::kHeadDim] = e.head_dim;
  // One row for each signed distance from -max_pos_emb to +max_pos_emb, zero included: a
  // max_pos_emb of 512 gives 1025.
  w[wd::kRelRows] = 2 * int64_t(e.max_pos_emb) + 1;
  w[wd::kConv] = E;
  w[wd::kConv2] = 2 * E;
  w[wd::kKernel] = e.conv_kernel_size;
  w[wd::kQLayers] = p.n_layers;
  w[wd::kQHidden] = p.hidden;
  w[wd::kQFfn] = p.intermediate;
  w[wd::kQSource] = p.encoder_hidden_size;
  w[wd::kDecLayers] = d.n_layers;
  w[wd::kDecHidden] = d.hidden_size;
  w[wd::kDecFfn] = d.intermediate_size;
  w[wd::kVocab] = d.vocab_size;
  // Queries and key/values are sized apart because the head counts can differ: 16 heads and 4
  // key/value heads of 128 give 2048 and 512.
  w[wd::kDecQ] = int64_t(d.n_heads) * d.head_dim;
  w[wd::kDecKv] = int64_t(d.n_kv_heads) * d.head_dim;
  return w;
}

}  // namespace vocrin::granite
