#pragma once
// A tiny causal decoder that follows a transition table, for the speech-LLM families' tiny models.
//
//   tivok::test::TinyModel m;
//   vocrin_kit::script_decoder(m, {{{kNewline, kHello}, {kHello, kEnd}}, g.h, g.ffn, g.dec_layers});
//   tivok::test::write_tensors(w, tensors, m);
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/names.h"
#include "support/tiny_model.h"

namespace vocrin_kit {

struct ScriptedDecoder {
  std::map<int32_t, int32_t> script;  // token -> next token
  int64_t h = 0, ffn = 0;             // width and feed-forward width
  int layers = 0;
  const char* layer_prefix = "dec.blocks.%d.";
  bool untied = false;  // the head "dec.output.weight" is a tensor of its own
};

// Token t's embedding is the one-hot row of its slot; layer 0's feed-forward has one unit per
// transition t -> n that turns the row of t into 2 e_n - e_t, so the head (the embeddings, or an
// untied copy of them) scores n highest. Attention outputs and the later layers add nothing.
inline void script_decoder(tivok::test::TinyModel& m, const ScriptedDecoder& d) {
  std::map<int32_t, int> slot;
  for (const auto& [t, n] : d.script)
    for (int32_t x : {t, n})
      if (slot.count(x) == 0) {
        const int next = int(slot.size());
        slot[x] = next;
      }
  const int64_t h = d.h, I = d.ffn;
  auto fill = [](float x) {
    return [x](const auto&, std::vector<float> v) {
      std::fill(v.begin(), v.end(), x);
      return v;
    };
  };
  auto one_hot = [slot, h](const auto&, std::vector<float> v) {
    std::fill(v.begin(), v.end(), 0.0f);
    for (const auto& [tok, s] : slot) v[size_t(tok * h + s)] = 1.0f;
    return v;
  };
  m.values["dec.token_embd.weight"] = one_hot;
  if (d.untied) m.values["dec.output.weight"] = one_hot;
  m.values["dec.output_norm.weight"] = fill(1.0f);
  const float r = std::sqrt(float(h));              // a one-hot row after the RMS norm
  const float act = r / (1.0f + std::exp(-r)) * r;  // silu(gate) * up of its unit
  std::vector<std::pair<int, int>> units;           // (slot of t, slot of n)
  for (const auto& [t, n] : d.script) units.emplace_back(slot.at(t), slot.at(n));
  for (int l = 0; l < d.layers; ++l) {
    auto name = [&](const char* leaf) { return vocrin::layer_tensor_name(d.layer_prefix, l, leaf); };
    m.values[name("attn.o.weight")] = fill(0.0f);
    m.values[name("norm_ffn.weight")] = fill(1.0f);
    if (l > 0) {
      m.values[name("ffn.down.weight")] = fill(0.0f);
      continue;
    }
    auto rows = [units, h](const auto&, std::vector<float> v) {  // [h, I]: unit j's row at j * h
      std::fill(v.begin(), v.end(), 0.0f);
      for (size_t j = 0; j < units.size(); ++j) v[j * size_t(h) + size_t(units[j].first)] = 1.0f;
      return v;
    };
    m.values[name("ffn.gate.weight")] = rows;
    m.values[name("ffn.up.weight")] = rows;
    m.values[name("ffn.down.weight")] = [units, I, act](const auto&, std::vector<float> v) {  // [I, h]
      std::fill(v.begin(), v.end(), 0.0f);
      for (size_t j = 0; j < units.size(); ++j) {
        v[size_t(units[j].second) * size_t(I) + j] += 2.0f / act;
        v[size_t(units[j].first) * size_t(I) + j] -= 2.0f / act;
      }
      return v;
    };
  }
}

}  // namespace vocrin_kit
