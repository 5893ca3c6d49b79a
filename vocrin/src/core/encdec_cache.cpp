/*
 * Sizes an encoder-decoder key/value cache, releases it, and refuses decoder rows beyond its
 * context. init_kv_tensors turns a shape into element counts and hands them to
 * allocate_kv_tensors. Its result is the padded cross row count, which the caller needs for
 * layout, and zero means failure.
 */
#include "core/encdec_cache.h"

#include "core/backend_select.h"

namespace vocrin {

void KvTensors::free_tensors() noexcept {
  contained_buffer_free(buffer);
  buffer = nullptr;
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
  k_self = v_self = k_cross = v_cross = nullptr;
}

int init_kv_tensors(KvTensors* c, const KvCacheStyle& style, ggml_backend_t backend, int type, const KvShape& s) {
  const bool batch = s.batch > 1;
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    if (!batch)
      log_printf(VOCRIN_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", style.who, type);
    else if (style.batched_type_value)
      log_printf(VOCRIN_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type=%d", style.who, type);
    else
      log_printf(VOCRIN_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", style.who);
    return 0;
  }
  if (c == nullptr || backend == nullptr || s.width < 1 || s.layers < 1 || s.self_rows < 1 || s.cross_rows < 1)
    return 0;
  // The old allocation goes first because allocate_kv_tensors overwrites the pointers without
  // freeing them.
  c->free_tensors();
  const int64_t B = batch ? s.batch : 1;
  // A batch keeps its exact cross rows; one utterance rounds up, so 1500 rows with a multiple of
  // 256 become (1500 + 255) / 256 * 256 = 1536.
  const int m = !batch && style.cross_multiple > 1 ? style.cross_multiple : 1;
  const int cross_rows = (s.cross_rows + m - 1) / m * m;
  // Widened to int64_t before multiplying, so large shapes are not computed in int.
  const int64_t row = int64_t(s.width) * s.layers * B;
  const bool named = batch && style.batched_names, quiet = batch && style.batched_quiet;
  if (!allocate_kv_tensors(c, backend, static_cast<ggml_type>(type), row * s.self_rows, row * cross_rows, style.who,
                           quiet, named))
    return 0;
  return cross_rows;
}

bool kv_rows_fit(const char* who, int n_kv, int n_ctx, int n_past) {
  if (n_past >= 0 && n_kv <= n_ctx) return true;
  log_printf(VOCRIN_LOG_ERROR, "%s decoder_kv: n_kv=%d exceeds n_ctx=%d", who, n_kv, n_ctx);
  return false;
}

bool kv_window_fits(const char* who, int max_n_kv, int n_ctx) {
  if (max_n_kv <= n_ctx) return true;
  log_printf(VOCRIN_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", who, max_n_kv, n_ctx);
  return false;
}

}  // namespace vocrin
