#pragma once
// What ties a speech-language-model family's weight table and hyperparameters to the kit's
// decoder: the rows of a decoder layer under the leaf names the families' files share, the block
// geometry read from the family's decoder hyperparameters, and the step after the load that
// fuses each layer's gate and up halves and binds the layers and tables into a `Decoder`.
#include <ggml-backend.h>
#include <ggml.h>

#include <vector>

#include "core/causal_lm/causal_lm.h"
#include "core/causal_lm/decoder.h"
#include "core/family_load.h"
#include "core/names.h"
#include "vocrin.h"

namespace vocrin::causal_lm {

// The widths of a decoder layer's shapes: the model and feed-forward widths, the query and
// key-value projection widths, and (with q/k norm) the head width.
struct LayerDims {
  Dim model = kModelDim, ffn = kFfnDim, queries = kModelDim, keys = kModelDim, head{};
  bool qk_norm = false;  // the per-head "attn.q_norm" and "attn.k_norm" rows
};

// The rows of one decoder layer, in lookup order: "norm_attn", "norm_ffn", "attn.q", "attn.k",
// "attn.v", "attn.o", with q/k norm "attn.q_norm" and "attn.k_norm", then "ffn.gate", "ffn.up",
// "ffn.down" (each ".weight"). `Layer` is LayerWeights or a family record deriving from it,
// whose own rows follow these.
template <class Layer = LayerWeights>
std::vector<TensorRow<Layer>> layer_rows(const LayerDims& d) {
  using L = LayerWeights;
  constexpr TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  auto row = [](ggml_tensor* L::*field, const char* name, TensorKind kind, std::vector<Dim> shape) {
    return TensorRow<Layer>{static_cast<ggml_tensor* Layer::*>(field), name, kind, std::move(shape)};
  };
  std::vector<TensorRow<Layer>> rows = {
      row(&L::attn_norm, "norm_attn.weight", V, {d.model}),    row(&L::ffn_norm, "norm_ffn.weight", V, {d.model}),
      row(&L::wq, "attn.q.weight", M, {d.model, d.queries}), row(&L::wk, "attn.k.weight", M, {d.model, d.keys}),
      row(&L::wv, "attn.v.weight", M, {d.model, d.keys}),    row(&L::wo, "attn.o.weight", M, {d.queries, d.model}),
  };
  if (d.qk_norm) {
    rows.push_back(row(&L::q_norm, "attn.q_norm.weight", V, {d.head}));
    rows.push_back(row(&L::k_norm, "attn.k_norm.weight", V, {d.head}));
  }
  rows.push_back(row(&L::gate, "ffn.gate.weight", M, {d.model, d.ffn}));
  rows.push_back(row(&L::up, "ffn.up.weight", M, {d.model, d.ffn}));
  rows.push_back(row(&L::ffn_down, "ffn.down.weight", M, {d.ffn, d.model}));
  return rows;
}

// The block geometry of a family's decoder hyperparameters `d` (its n_heads, n_kv_heads,
// head_dim, max_position_embeddings, rms_norm_eps and rope_theta).
template <class DecoderHParams>
Hparams block_hparams(const DecoderHParams& d) {
  Hparams h;
  h.n_head = d.n_heads;
  h.n_head_kv = d.n_kv_heads;
  h.head_dim = d.head_dim;
  h.n_ctx_orig = d.max_position_embeddings;
  h.rms_eps = d.rms_norm_eps;
  h.rope_freq_base = d.rope_theta;
  return h;
}

// The decoder's tensors outside its layers.
struct DecoderTables {
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // null: the head is the token embedding
};

// The model record of a speech-language-model family: the fused gate/up weights (freed with the
// model) and the decoder record bound to them.
template <class HParams, class Weights>
class DecoderModel : public FamilyModel<HParams, Weights> {
 public:
  ~DecoderModel() override { gate_up.release(); }
  GateUpPack gate_up;
  Decoder dec;
};

// After the load: each layer's gate and up fused into its gate_up, held in `pack` (released
// again when that fails: the packing's status), then `dec` bound to the layers, the tables and
// the geometry of `d` (hidden_size, intermediate_size and vocab_size too), `who` heading its
// messages.
template <class DecoderHParams, class Layer>
vocrin_status bind_decoder(ggml_backend_t backend, const DecoderHParams& d, std::vector<Layer>* layers,
                           const DecoderTables& tables, const char* who, GateUpPack* pack, Decoder* dec) {
  std::vector<GateUpEntry> entries;
  for (Layer& l : *layers) entries.push_back({l.gate, l.up, &l.gate_up});
  const vocrin_status st = pack_gate_up(backend, d.hidden_size, d.intermediate_size, entries, pack, who);
  if (st != VOCRIN_STATUS_OK) {
    pack->release();
    return st;
  }
  dec->hp = block_hparams(d);
  dec->layers.assign(layers->begin(), layers->end());
  dec->token_embd = tables.token_embd;
  dec->output_norm = tables.output_norm;
  dec->output = tables.output;
  dec->vocab = d.vocab_size;
  dec->who = who;
  return VOCRIN_STATUS_OK;
}

// The same for a model: on its primary backend, into its gate_up and dec.
template <class HParams, class Weights, class DecoderHParams, class Layer>
vocrin_status bind_decoder(DecoderModel<HParams, Weights>* m, const DecoderHParams& d, std::vector<Layer>* layers,
                           const DecoderTables& tables, const char* who) {
  return bind_decoder(m->placement.primary, d, layers, tables, who, &m->gate_up, &m->dec);
}

}  // namespace vocrin::causal_lm
