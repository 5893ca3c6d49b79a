/*
 * Joins each layer's gate and up matrices into one tensor on the backend, gate rows first.
 * pack_gate_up creates the fused tensors in a context of its own, copies both halves through host
 * memory, then hands the context and buffer to the pack. The layers' slots point into that buffer,
 * so they hold only until GateUpPack::release.
 */
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/backend_select.h"
#include "core/causal_lm/causal_lm.h"
#include "core/logging.h"

namespace vocrin {

void GateUpPack::release() {
  contained_buffer_free(buffer);
  if (ctx != nullptr) ggml_free(ctx);
  buffer = nullptr;
  ctx = nullptr;
}

// The slots and the pack are written only after the last copy, so a failure leaves both as they
// were and frees what was made here.
vocrin_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                           const std::vector<GateUpEntry>& entries, GateUpPack* pack, const char* name) {
  const char* who = name != nullptr ? name : "vocrin";
  if (backend == nullptr || hidden <= 0 || intermediate <= 0 || entries.empty() || pack == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", who, hidden,
               intermediate, entries.size());
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  // The context holds tensor headers only (no_alloc); the data lives in the backend buffer.
  ggml_init_params p{1024 + entries.size() * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  if (ctx == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s: pack_gate_up ggml_init failed", who);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  auto fail = [&](vocrin_status st) {
    ggml_free(ctx);
    return st;
  };
  std::vector<ggml_tensor*> fused(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const GateUpEntry& e = entries[i];
    if (e.gate == nullptr || e.up == nullptr || e.slot == nullptr) {
      log_printf(VOCRIN_LOG_ERROR, "%s: pack_gate_up entry %zu has null member", who, i);
      return fail(VOCRIN_STATUS_GGUF_LOAD_ERROR);
    }
    if (e.gate->type != e.up->type) {
      log_printf(VOCRIN_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", who, i,
                 int(e.gate->type), int(e.up->type));
      return fail(VOCRIN_STATUS_GGUF_LOAD_ERROR);
    }
    fused[i] = ggml_new_tensor_2d(ctx, e.gate->type, hidden, 2 * int64_t(intermediate));
    if (fused[i] == nullptr) {
      log_printf(VOCRIN_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", who, i);
      return fail(VOCRIN_STATUS_OUT_OF_MEMORY);
    }
  }
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buf == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", who);
    return fail(VOCRIN_STATUS_OUT_OF_MEMORY);
  }
  ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  std::vector<uint8_t> host;
  for (size_t i = 0; i < entries.size(); ++i) {
    const GateUpEntry& e = entries[i];
    const size_t g = ggml_nbytes(e.gate), u = ggml_nbytes(e.up), f = ggml_nbytes(fused[i]);
    // Both halves must fill the fused tensor exactly: F16 halves of 4 x 8 take 64 bytes each, and
    // the 4 x 16 result 128.
    if (f != g + u) {
      log_printf(VOCRIN_LOG_ERROR, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", who, f, g, u);
      contained_buffer_free(buf);
      return fail(VOCRIN_STATUS_GGUF_LOAD_ERROR);
    }
    host.resize(std::max(g, u));
    ggml_backend_tensor_get(e.gate, host.data(), 0, g);
    ggml_backend_tensor_set(fused[i], host.data(), 0, g);
    ggml_backend_tensor_get(e.up, host.data(), 0, u);
    // The up rows start at byte g, right behind the gate rows.
    ggml_backend_tensor_set(fused[i], host.data(), g, u);
  }
  for (size_t i = 0; i < entries.size(); ++i) *entries[i].slot = fused[i];
  // Frees an earlier packing before its handles are overwritten; slots still pointing into that
  // one are dangling from here on.
  pack->release();
  pack->ctx = ctx;
  pack->buffer = buf;
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin
