#pragma once
// The session of a speech-language-model family: the state every such session holds and the
// shared session set-up (the caller's n_ctx, the flash switches, the decoder's key-value cache of
// `capacity` positions).
#include "core/causal_lm/causal_lm.h"
#include "core/family_load.h"
#include "core/logging.h"

namespace vocrin::causal_lm {

// The flash switches, the decoder's cache and the batched cache with the batch width and
// capacity it was made for (`ensure_batched_cache`); both caches are freed with the session.
class Session : public vocrin_session {
 public:
  ~Session() override {
    kv.release();
    kv_batched.release();
  }
  bool encoder_use_flash = false, decoder_use_flash = true;
  KvCache kv, kv_batched;
  int32_t batched_n = 0, batched_cap = 0;
};

// `S` derives from causal_lm::Session; `M` has hparams.dec with n_kv_heads, head_dim and
// n_layers. A capacity of 0 makes no cache (the run sizes it). A cache that cannot be allocated
// is logged as "<who> init_context: KV cache allocation failed (...)" and gives 6.
template <class S, class M>
vocrin_status init_session(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out,
                           const vocrin_arch_ops& ops, const char* who, int32_t capacity, bool encoder_flash) {
  const int32_t n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
  vocrin_status st = init_family_session<S>(model, params, out, ops, [&](S& s) {
    s.n_ctx = n_ctx;
    s.encoder_use_flash = encoder_flash;
    s.decoder_use_flash = true;
  });
  if (st != VOCRIN_STATUS_OK) return st;
  auto* s = static_cast<S*>(*out);
  const auto& d = static_cast<M*>(model)->hparams.dec;
  if (capacity > 0 && !kv_init(&s->kv, model->placement.primary, capacity, d.n_kv_heads, d.head_dim, d.n_layers,
                               s->kv_type == 1 ? 0 : 1)) {
    log_printf(VOCRIN_LOG_ERROR,
               "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out "
               "of memory.",
               who, capacity, int(d.n_kv_heads), int(d.head_dim), int(d.n_layers));
    delete s;
    *out = nullptr;
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::causal_lm
