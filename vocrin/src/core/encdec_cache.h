#pragma once
// The key/value cache mechanics of encoder-decoder families: the four cache tensors in one
// cleared backend buffer, their sizes for one utterance or a batch, their release, and the checks
// a decoder graph makes before it writes rows. A family's cache record derives from KvTensors
// and adds its own counters.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

#include "core/logging.h"

namespace vocrin {

struct KvTensors {
  ggml_tensor *k_self = nullptr, *v_self = nullptr, *k_cross = nullptr, *v_cross = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  // Frees the buffer, then the context; clears the four tensors.
  void free_tensors() noexcept;
};

// How a family makes its cache.
struct KvCacheStyle {
  const char* who;
  int cross_multiple = 1;           // one utterance's cross rows rounded up to a multiple of this
  bool batched_names = false;       // a batch: "kv_self_k_b" ... and "<who> kv_cache(batched): ..." lines
  bool batched_quiet = false;       // a batch: allocation failures go unlogged
  bool batched_type_value = true;   // a batch's type refusal names the type
};

// One cache: rows of `width` values; `layers` layer blocks, each of `batch` utterance blocks of
// `self_rows` (self) or `cross_rows` (cross) rows.
struct KvShape {
  int width, layers, self_rows, cross_rows, batch = 1;
};

// Makes the four tensors of `c` for `shape` with element type `type` (the ggml value, F32 or F16)
// on `backend`, freeing what `c` held. A batch of 1 or less is one utterance, whose cross rows are
// rounded up to the style's multiple. Returns the cross rows per utterance; 0 after
// "<who> kv_cache: unsupported kv_type=%d (only F16/F32)" (a batch: "<who> kv_cache(batched):
// unsupported kv_type[=%d]"), 0 without a message for a missing cache or backend or a size below
// 1, and 0 after an allocation failure (logged by allocate_kv_tensors).
int init_kv_tensors(KvTensors* c, const KvCacheStyle& style, ggml_backend_t backend, int type, const KvShape& shape);

// False after "<who> decoder_kv: n_kv=%d exceeds n_ctx=%d" when rows up to n_kv do not fit or the
// rows start at a negative `n_past`.
bool kv_rows_fit(const char* who, int n_kv, int n_ctx, int n_past = 0);
// False after "<who> step: max_n_kv=%d exceeds kv_cache.n_ctx=%d" when a step window does not fit.
bool kv_window_fits(const char* who, int max_n_kv, int n_ctx);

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
