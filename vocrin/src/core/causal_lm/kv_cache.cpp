/*
 * Makes and frees the decoder's key/value cache, and works out its capacity, the causal mask and
 * the prefill chunk size. Both init functions go through make_cache, which differs between them
 * only in the sequence count and the names.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/backend_select.h"
#include "core/causal_lm/causal_lm.h"
#include "core/logging.h"

namespace vocrin::causal_lm {
namespace {

constexpr int32_t kDefaultChunk = 2048, kMaxChunk = 32768;

// Fills `cache` only once everything has succeeded. It overwrites the old handles without freeing
// them, so a cache in use has to be released first.
bool make_cache(KvCache* cache, ggml_backend_t backend, int32_t n_ctx, int64_t a, int64_t b, int64_t c,
                int32_t kv_type, int32_t n_seq, bool batched) {
  const char* who = batched ? "causal_lm kv_init_batched" : "causal_lm kv_init";
  if (kv_type != 0 && kv_type != 1) {
    log_printf(VOCRIN_LOG_ERROR, "%s: unsupported kv_type=%d", who, kv_type);
    return false;
  }
  if (cache == nullptr || backend == nullptr || n_ctx < 1 || a < 1 || b < 1 || c < 1) {
    log_printf(VOCRIN_LOG_ERROR, "%s: invalid arguments", who);
    return false;
  }
  ggml_init_params p{2 * ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  if (ctx == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s: ggml_init failed", who);
    return false;
  }
  const ggml_type type = kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  // Elements of k and of v each, in 64 bits: 1024 positions x 2 x 64 x 4 for one sequence make
  // 524288, or 1 MiB as F16.
  const int64_t n = int64_t(n_ctx) * a * b * c * n_seq;
  ggml_tensor* k = ggml_new_tensor_1d(ctx, type, n);
  ggml_tensor* v = ggml_new_tensor_1d(ctx, type, n);
  ggml_set_name(k, batched ? "kv_self_k_batched" : "kv_self_k");
  ggml_set_name(v, batched ? "kv_self_v_batched" : "kv_self_v");
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buf == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s: buffer alloc failed", who);
    ggml_free(ctx);
    return false;
  }
  ggml_backend_buffer_clear(buf, 0);
  cache->k = k;
  cache->v = v;
  cache->ctx = ctx;
  cache->buffer = buf;
  cache->n_ctx = n_ctx;
  cache->n_used = 0;
  cache->n_past = 0;
  cache->n_seq = n_seq;
  return true;
}

}  // namespace

// n_ctx and n_seq keep their old values, so a null buffer, not n_ctx, tells that the cache is
// empty.
void KvCache::release() {
  contained_buffer_free(buffer);
  if (ctx != nullptr) ggml_free(ctx);
  k = v = nullptr;
  ctx = nullptr;
  buffer = nullptr;
  n_used = n_past = 0;
}

bool kv_init(KvCache* cache, ggml_backend_t backend, int32_t n_ctx, int64_t a, int64_t b, int64_t c,
             int32_t kv_type) {
  return make_cache(cache, backend, n_ctx, a, b, c, kv_type, 1, false);
}

bool kv_init_batched(KvCache* cache, ggml_backend_t backend, int32_t n_ctx, int64_t a, int64_t b, int64_t c,
                     int32_t kv_type, int32_t n_seq) {
  if (n_seq <= 1) return make_cache(cache, backend, n_ctx, a, b, c, kv_type, 1, false);
  return make_cache(cache, backend, n_ctx, a, b, c, kv_type, n_seq, true);
}

// Powers of two from 1024 up to 4096, then multiples of 4096: 3000 gives 4096 and 9000 gives
// 12288. `cap` wins over `needed`, so the result can be too small for the request.
int32_t kv_capacity(int32_t needed, int32_t cap) {
  if (cap <= 0) return 0;
  int64_t n = 1024;
  if (needed > 4096) {
    n = (int64_t(needed) + 4095) / 4096 * 4096;
  } else {
    while (n < needed) n *= 2;
  }
  return int32_t(std::min<int64_t>(n, cap));
}

// Row i opens columns 0 to n_past + i. With max_n_kv 4, T_chunk 2 and n_past 1, row 0 opens
// columns 0..1, row 1 opens 0..2, and column 3 stays shut at minus infinity, which softmax turns
// into zero weight.
bool prefill_mask(ggml_fp16_t* mask, int32_t max_n_kv, int32_t T_chunk, int32_t n_past) {
  if (mask == nullptr || max_n_kv <= 0 || T_chunk <= 0 || n_past < 0 || int64_t(max_n_kv) < int64_t(T_chunk) + n_past) {
    log_printf(VOCRIN_LOG_ERROR, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", max_n_kv,
               T_chunk, n_past);
    return false;
  }
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
  for (int32_t i = 0; i < T_chunk; ++i) {
    ggml_fp16_t* row = mask + size_t(i) * size_t(max_n_kv);
    for (int32_t j = 0; j < max_n_kv; ++j) row[j] = j <= n_past + i ? open : shut;
  }
  return true;
}

int32_t prefill_chunk() {
  const char* v = std::getenv("VOCRIN_PREFILL_CHUNK");
  if (v == nullptr || *v == '\0') return kDefaultChunk;
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // The whole string must be a number: "512k" stops at the k and falls back to the default, as do
  // 0 and values that overflow.
  if (errno == 0 && end != v && *end == '\0' && n >= 1 && n <= kMaxChunk) return int32_t(n);
  log_printf(VOCRIN_LOG_WARN, "VOCRIN_PREFILL_CHUNK=%s out of range (1..%d) — using %d", v, kMaxChunk, kDefaultChunk);
  return kDefaultChunk;
}

}  // namespace vocrin::causal_lm
