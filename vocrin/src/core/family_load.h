#pragma once
// Load steps that encoder-decoder families share: key readers that name the family in their
// errors, the stack size checks, the weight table's set-up and release, and the key/value cache
// tensors.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>

#include "core/logging.h"
#include "core/model_session_base.h"
#include "vocrin.h"

namespace vocrin {

// Required u32 `key` as an int: 0, or 4 after "<who>: required KV "<key>" missing or wrong type".
vocrin_status read_required_int(const gguf_context* g, const char* key, const char* who, int* out);

// Optional u32 / f32 `key`: 0 with `def` when absent, 0 with the value, or 4 after
// "<who>: KV <key> has wrong type"; 1 for a null handle.
vocrin_status read_optional_int(const gguf_context* g, const char* key, const char* who, int def, int* out);
vocrin_status read_optional_float(const gguf_context* g, const char* key, const char* who, float def, float* out);

// The sizes every encoder or decoder stack has.
struct StackSizes {
  int n_layers, d_model, n_heads, ffn_dim;
};

// 0, or 4 after "<who>: <stack> hparams must be positive" when a size is below 1 or `rest_positive`
// is false, or after "<who>: <label> d_model (D) not divisible by n_heads (H)".
vocrin_status check_stack_sizes(const char* who, const char* stack, const char* label, const StackSizes& s,
                                bool rest_positive);

// Places `model` on a backend, then gives the bound tensors of `weights` their bytes from `reader`
// (the file at `path`) in `*buffer`.
vocrin_status place_weights(vocrin_model* model, const char* path, const vocrin_model_load_params* params,
                            const char* who, const gguf_context* reader, ggml_context* weights,
                            ggml_backend_buffer_t* buffer);

// Opens the tensor table of `path` into `*weights`, binds the family's weights through
// `bind(*weights)` and calls place_weights.
template <class Bind>
vocrin_status load_weights(vocrin_model* model, const char* path, const vocrin_model_load_params* params,
                           const char* who, ggml_context** weights, ggml_backend_buffer_t* buffer, Bind&& bind) {
  gguf_init_params ip{true, weights};
  gguf_context* reader = gguf_init_from_file(path, ip);
  if (reader == nullptr || *weights == nullptr) {
    if (reader != nullptr) gguf_free(reader);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  vocrin_status st = bind(*weights);
  if (st == VOCRIN_STATUS_OK) st = place_weights(model, path, params, who, reader, *weights, buffer);
  gguf_free(reader);
  return st;
}

// Frees what load_weights made and the model's placement.
void release_weights(vocrin_model* model, ggml_context** weights, ggml_backend_buffer_t* buffer) noexcept;

// A fresh context and cleared backend buffer holding the four cache tensors, `self` elements each
// for "kv_self_k" / "kv_self_v" and `cross` for "kv_cross_k" / "kv_cross_v" (with `named_batched`
// "kv_self_k_b" ... and the messages "<who> kv_cache(batched): ..."). On failure the cache has no
// context and the reason is logged as "<who> kv_cache: ..." unless `quiet`.
template <class Cache>
bool allocate_kv_tensors(Cache* c, ggml_backend_t backend, ggml_type t, int64_t self, int64_t cross, const char* who,
                         bool quiet, bool named_batched = false) {
  const char* label = named_batched ? "kv_cache(batched)" : "kv_cache";
  ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
  c->ctx = ggml_init(ip);
  if (c->ctx == nullptr) {
    if (!quiet) log_printf(VOCRIN_LOG_ERROR, "%s %s: ggml_init failed", who, label);
    return false;
  }
  auto make = [&](int64_t n, const char* name) {
    ggml_tensor* x = ggml_new_tensor_1d(c->ctx, t, n);
    ggml_format_name(x, "%s%s", name, named_batched ? "_b" : "");
    return x;
  };
  c->k_self = make(self, "kv_self_k");
  c->v_self = make(self, "kv_self_v");
  c->k_cross = make(cross, "kv_cross_k");
  c->v_cross = make(cross, "kv_cross_v");
  c->buffer = ggml_backend_alloc_ctx_tensors(c->ctx, backend);
  if (c->buffer == nullptr) {
    if (!quiet) log_printf(VOCRIN_LOG_ERROR, "%s %s: buffer alloc failed", who, label);
    ggml_free(c->ctx);
    c->ctx = nullptr;
    c->k_self = c->v_self = c->k_cross = c->v_cross = nullptr;
    return false;
  }
  ggml_backend_buffer_clear(c->buffer, 0);
  return true;
}

}  // namespace vocrin
