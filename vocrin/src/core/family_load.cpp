#include "core/family_load.h"

#include "core/backend_select.h"
#include "core/model_loader.h"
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

vocrin_status check_stack_sizes(const char* who, const char* stack, const char* label, const StackSizes& s,
                                bool rest_positive) {
  if (s.n_layers < 1 || s.d_model < 1 || s.n_heads < 1 || s.ffn_dim < 1 || !rest_positive)
    return load_error("%s: %s hparams must be positive", who, stack);
  if (s.d_model % s.n_heads != 0)
    return load_error("%s: %s d_model (%d) not divisible by n_heads (%d)", who, label, s.d_model, s.n_heads);
  return VOCRIN_STATUS_OK;
}

vocrin_status place_weights(vocrin_model* model, const char* path, const vocrin_model_load_params* params,
                            const char* who, const gguf_context* reader, ggml_context* weights,
                            ggml_backend_buffer_t* buffer) {
  vocrin_status st = model->place_on_backend(params, who);
  if (st == VOCRIN_STATUS_OK) st = place_tensor_data(path, reader, weights, model->placement.primary, who, buffer);
  return st;
}

void release_weights(vocrin_model* model, ggml_context** weights, ggml_backend_buffer_t* buffer) noexcept {
  if (*weights != nullptr) ggml_free(*weights);
  *weights = nullptr;
  contained_buffer_free(*buffer);
  *buffer = nullptr;
  release_placement(&model->placement);
  model->backend = nullptr;
}

}  // namespace vocrin
