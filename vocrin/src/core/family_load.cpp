#include "core/family_load.h"

#include "core/backend_select.h"
#include "core/model_loader.h"
#include "core/names.h"
#include "core/tensor_load.h"

namespace vocrin {

vocrin_status read_required_int(const gguf_context* g, const char* key, const char* who, int* out) {
  uint32_t v = 0;
  if (vocrin_status st = gguf_require_u32(g, key, who, &v); st != 0) return st;
  *out = static_cast<int>(v);
  return VOCRIN_STATUS_OK;
}

vocrin_status read_optional_int(const gguf_context* g, const char* key, const char* who, int def, int* out) {
  if (g == nullptr || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  uint32_t v = 0;
  const int r = gguf_get_u32(g, key, &v);
  if (r == kKeyWrongType) return load_error("%s: KV %s has wrong type", who, key);
  *out = r == kKeyFound ? static_cast<int>(v) : def;
  return VOCRIN_STATUS_OK;
}

vocrin_status read_optional_float(const gguf_context* g, const char* key, const char* who, float def, float* out) {
  if (g == nullptr || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  float v = 0.0f;
  const int r = gguf_get_f32(g, key, &v);
  if (r == kKeyWrongType) return load_error("%s: KV %s has wrong type", who, key);
  *out = r == kKeyFound ? v : def;
  return VOCRIN_STATUS_OK;
}

KeyReader& KeyReader::required(const char* key, int* out) {
  return then([&] { return read_required_int(g_, key, who_, out); });
}

KeyReader& KeyReader::required(const char* key, std::string* out) {
  return then([&] { return gguf_require_string(g_, key, who_, out); });
}

KeyReader& KeyReader::optional(const char* key, int def, int* out) {
  return then([&] { return read_optional_int(g_, key, who_, def, out); });
}

KeyReader& KeyReader::optional(const char* key, float def, float* out) {
  return then([&] { return read_optional_float(g_, key, who_, def, out); });
}

KeyReader& KeyReader::optional(const char* key, bool def, bool* out) {
  return then([&] { return gguf_optional_bool(g_, key, who_, def, out); });
}

KeyReader& KeyReader::optional(const char* key, const char* def, std::string* out) {
  return then([&] { return gguf_optional_string(g_, key, who_, def, out); });
}

KeyReader& KeyReader::stack(const std::string& prefix, StackHParams* out, std::initializer_list<StackExtra> extra) {
  auto k = [&](const char* name) { return prefix + name; };
  required(k(key::kStackNLayers).c_str(), &out->n_layers);
  required(k(key::kStackDModel).c_str(), &out->d_model);
  required(k(key::kStackNHeads).c_str(), &out->n_heads);
  optional(k(key::kStackNKvHeads).c_str(), out->n_heads, &out->n_kv_heads);
  required(k(key::kStackFfnDim).c_str(), &out->ffn_dim);
  for (const StackExtra& e : extra) required(e.key, e.out);
  return required(k(key::kStackActivation).c_str(), &out->activation);
}

vocrin_status read_stack(const gguf_context* g, const char* prefix, const char* who, StackHParams* out) {
  if (out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  return KeyReader(g, who).stack(prefix, out).status();
}

vocrin_status check_stack_sizes(const char* who, const char* stack, const char* label, const StackHParams& s,
                                bool rest_positive) {
  if (s.n_layers < 1 || s.d_model < 1 || s.n_heads < 1 || s.ffn_dim < 1 || !rest_positive)
    return load_error("%s: %s hparams must be positive", who, stack);
  if (s.d_model % s.n_heads != 0)
    return load_error("%s: %s d_model (%d) not divisible by n_heads (%d)", who, label, s.d_model, s.n_heads);
  return VOCRIN_STATUS_OK;
}

vocrin_status read_file_capabilities(const gguf_context* g, vocrin_model* model) {
  if (model == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  model->set_languages({});
  vocrin_status st = read_capability_flags(g, &model->caps);
  if (st == VOCRIN_STATUS_OK) st = read_language_tables(g, model);
  return st;
}

vocrin_status place_weights(vocrin_model* model, const char* path, const vocrin_model_load_params* params,
                            const char* who, const gguf_context* reader, ggml_context* weights,
                            ggml_backend_buffer_t* buffer) {
  vocrin_status st = model->place_on_backend(params, who);
  if (st == VOCRIN_STATUS_OK) st = place_tensor_data(path, reader, weights, model->placement.primary, who, buffer);
  return st;
}

void release_weights(vocrin_model* model, FamilyWeights* held) noexcept {
  if (held->ctx != nullptr) ggml_free(held->ctx);
  held->ctx = nullptr;
  contained_buffer_free(held->buffer);
  held->buffer = nullptr;
  release_placement(&model->placement);
  model->backend = nullptr;
}

}  // namespace vocrin
