#pragma once
// The session of a speech-language-model family: the shared session set-up, the caller's n_ctx,
// the flash switches and the decoder's key-value cache of `capacity` positions.
#include "core/causal_lm/causal_lm.h"
#include "core/family_load.h"
#include "core/logging.h"

namespace vocrin::causal_lm {

// `Session` has n_ctx, encoder_use_flash, decoder_use_flash, kv_type and kv; `Model` has
// hparams.dec with n_kv_heads, head_dim and n_layers. A cache that cannot be allocated is
// logged as "<who> init_context: KV cache allocation failed (...)" and gives 6.
template <class Session, class Model>
vocrin_status init_session(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out,
                           const vocrin_arch_ops& ops, const char* who, int32_t capacity, bool encoder_flash) {
  const int32_t n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
  vocrin_status st = init_family_session<Session>(model, params, out, ops, [&](Session& s) {
    s.n_ctx = n_ctx;
    s.encoder_use_flash = encoder_flash;
    s.decoder_use_flash = true;
  });
  if (st != VOCRIN_STATUS_OK) return st;
  auto* s = static_cast<Session*>(*out);
  const auto& d = static_cast<Model*>(model)->hparams.dec;
  if (!kv_init(&s->kv, model->placement.primary, capacity, d.n_kv_heads, d.head_dim, d.n_layers,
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
