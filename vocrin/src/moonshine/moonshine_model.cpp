// The Moonshine model and session: GGUF load, session creation, the key/value cache and the
// compute context.
#include "core/backend_select.h"
#include "core/family_load.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/tensor_load.h"
#include "moonshine/moonshine.h"

namespace vocrin::moonshine {

const vocrin_arch_ops arch_ops = {
    "moonshine", load,    init_context, run,     run_batch, nullptr,
    nullptr,     nullptr, nullptr,      nullptr, nullptr,   nullptr,
};

MoonshineModel::~MoonshineModel() { vocrin::release_weights(this, &weights_ctx, &weights_buffer); }

void KvCache::release() {
  vocrin::contained_buffer_free(buffer);
  buffer = nullptr;
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
  k_self = v_self = k_cross = v_cross = nullptr;
  n_ctx = used = n_past = T = 0;
  B = 1;
  cross_ready = false;
}

MoonshineSession::~MoonshineSession() { kv.release(); }

vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  if (lc == nullptr || lc->gguf == nullptr || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const int64_t t_start = ggml_time_us();
  vocrin_model_load_params p;
  vocrin_model_load_params_init(&p);
  if (params != nullptr) p = *params;
  auto* m = new MoonshineModel();
  *out = m;  // the loader destroys it on failure
  m->ops = &arch_ops;
  m->variant = lc->variant.empty() ? "moonshine" : lc->variant;
  const gguf_context* g = lc->gguf;

  set_model_capabilities(m);
  m->set_languages({});
  vocrin_status st = read_capability_flags(g, &m->caps);
  if (st == VOCRIN_STATUS_OK) st = read_language_tables(g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(g);
  if (st == VOCRIN_STATUS_OK) st = read_hparams(g, &m->hparams);
  if (st != VOCRIN_STATUS_OK) return st;
  // Flags the file may set that this family never offers.
  m->caps.translate = 0;
  m->caps.streaming = 0;
  const int R = m->hparams.dec.max_position_embeddings;
  m->caps.max_audio_ms = R > 0 ? int64_t(R) * 250 : 0;

  st = vocrin::load_weights(m, lc->path.c_str(), &p, "moonshine", &m->weights_ctx, &m->weights_buffer,
                            [&](ggml_context* ctx) { return bind_tensors(ctx, m->hparams, &m->weights); });
  if (st != VOCRIN_STATUS_OK) return st;
  m->load_time_us = ggml_time_us() - t_start;
  return VOCRIN_STATUS_OK;
}

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  if (model == nullptr || model->ops != &arch_ops || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  auto* s = new MoonshineSession();
  s->model = model;
  s->n_threads = params != nullptr ? params->n_threads : 0;
  s->kv_type = params != nullptr ? params->kv_type : 0;
  s->kv.B = 1;
  s->encoder_use_flash = true;
  s->decoder_use_flash = model->placement.primary_kind != vocrin::kBackendMetal;
  vocrin::apply_flash_env(s->encoder_use_flash, s->decoder_use_flash);
  *out = s;
  return VOCRIN_STATUS_OK;
}

bool kv_cache_init(KvCache* c, ggml_backend_t backend, int n_ctx, int T, int D, int L, int type) {
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine kv_cache: unsupported kv_type=%d (only F16/F32)", type);
    return false;
  }
  if (c == nullptr || backend == nullptr || n_ctx < 1 || T < 1 || D < 1 || L < 1) return false;
  const int64_t self = int64_t(L) * D * n_ctx, cross = int64_t(L) * D * T;
  if (!vocrin::allocate_kv_tensors(c, backend, static_cast<ggml_type>(type), self, cross, "moonshine", false))
    return false;
  c->n_ctx = n_ctx;
  c->T = T;
  c->B = 1;
  c->reset_counters();
  return true;
}

bool kv_cache_init_batched(KvCache* c, ggml_backend_t backend, int n_ctx, int T, int D, int L, int type, int B) {
  if (B <= 1) return kv_cache_init(c, backend, n_ctx, T, D, L, type);
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine kv_cache(batched): unsupported kv_type");
    return false;
  }
  if (c == nullptr || backend == nullptr || n_ctx < 1 || T < 1 || D < 1 || L < 1) return false;
  const int64_t self = int64_t(L) * B * D * n_ctx, cross = int64_t(L) * B * D * T;
  if (!vocrin::allocate_kv_tensors(c, backend, static_cast<ggml_type>(type), self, cross, "moonshine", true))
    return false;
  c->n_ctx = n_ctx;
  c->T = T;
  c->B = B;
  c->reset_counters();
  return true;
}

bool reset_compute_context(MoonshineSession* s, size_t bytes) { return vocrin::graph::reset_compute_ctx(s, bytes); }

}  // namespace vocrin::moonshine
