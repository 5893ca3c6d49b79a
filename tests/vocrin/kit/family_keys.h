#pragma once
// GGUF key writers that tiny test models share: a family's key table written from its
// hyperparameter record, and the stack, language and tokenizer keys.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/key_table.h"
#include "core/names.h"
#include "kit/kit.h"

namespace vocrin_kit {

// An integer key as the loaders read it (u32).
inline void set_int(ModelWriter& w, const std::string& key, int v) {
  w.set_u32(key.c_str(), static_cast<uint32_t>(v));
}

// Every required key of `table` with its value in `hp`, and each optional key whose value is not
// its default; then `ints` (a negative value leaves the key out) and `texts` over them.
template <class H>
void write_keys(ModelWriter& w, const vocrin::KeyTable<H>& table, const H& hp,
                const std::map<std::string, int>& ints = {}, const std::map<std::string, std::string>& texts = {}) {
  using vocrin::KeyType;
  H& h = const_cast<H&>(hp);
  for (const auto& r : table.rows()) {
    const void* f = r.field(h);
    const char* k = r.key.c_str();
    switch (r.type) {
      case KeyType::u32:
      case KeyType::i32: {
        const int v = *static_cast<const int*>(f);
        if (!r.required && v == r.int_default(hp)) break;
        if (r.type == KeyType::u32) set_int(w, r.key, v);
        else w.set_i32(k, v);
        break;
      }
      case KeyType::f32: {
        const float v = *static_cast<const float*>(f);
        if (r.required || v != r.float_default) w.set_f32(k, v);
        break;
      }
      case KeyType::boolean: {
        const bool v = *static_cast<const bool*>(f);
        if (v != r.bool_default) w.set_bool(k, v);
        break;
      }
      case KeyType::string: {
        const std::string& v = *static_cast<const std::string*>(f);
        if (r.required || v != r.text_default) w.set_str(k, v);
        break;
      }
    }
  }
  for (const auto& [k, v] : ints) {
    if (v >= 0) set_int(w, k, v);
    else gguf_remove_key(w.gguf(), k.c_str());
  }
  for (const auto& [k, v] : texts) w.set_str(k.c_str(), v);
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
