#pragma once
// GGUF key writers that tiny encoder-decoder test models share.
#include <cstdint>
#include <string>
#include <vector>

#include "core/names.h"
#include "kit/kit.h"

namespace vocrin_kit {

// An integer key as the loaders read it (u32).
inline void set_int(ModelWriter& w, const std::string& key, int v) {
  w.set_u32(key.c_str(), static_cast<uint32_t>(v));
}

// The sizes and activation of one encoder or decoder stack.
struct StackKeys {
  int n_layers, d_model, n_heads, ffn_dim;
  const char* activation;
};

// `prefix` + n_layers, d_model, n_heads, ffn_dim and activation, e.g. "stt.whisper.encoder.".
inline void write_stack_keys(ModelWriter& w, const std::string& prefix, const StackKeys& s) {
  namespace k = vocrin::key;
  set_int(w, prefix + k::kStackNLayers, s.n_layers);
  set_int(w, prefix + k::kStackDModel, s.d_model);
  set_int(w, prefix + k::kStackNHeads, s.n_heads);
  set_int(w, prefix + k::kStackFfnDim, s.ffn_dim);
  w.set_str((prefix + k::kStackActivation).c_str(), s.activation);
}

// general.languages.
inline void write_languages(ModelWriter& w, std::vector<const char*> codes) {
  gguf_set_arr_str(w.gguf(), "general.languages", codes.data(), codes.size());
}

// tokenizer.ggml.model and tokenizer.ggml.tokens.
inline void write_tokenizer(ModelWriter& w, const char* model, const std::vector<std::string>& pieces) {
  w.set_str("tokenizer.ggml.model", model);
  std::vector<const char*> p;
  for (const auto& s : pieces) p.push_back(s.c_str());
  gguf_set_arr_str(w.gguf(), "tokenizer.ggml.tokens", p.data(), p.size());
}

}  // namespace vocrin_kit
