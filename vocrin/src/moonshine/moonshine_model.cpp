// The Moonshine model and session: GGUF load, session creation, the key/value cache and the
// compute context.
#include "core/backend_select.h"
#include "core/graph/compute.h"
#include "core/logging.h"
#include "core/tensor_load.h"
#include "moonshine/moonshine.h"

namespace vocrin::moonshine {

const vocrin_arch_ops arch_ops = {
    "moonshine", load,    init_context, run,     run_batch, nullptr,
    nullptr,     nullptr, nullptr,      nullptr, nullptr,   nullptr,
};

MoonshineModel::~MoonshineModel() {
  if (weights_ctx != nullptr) ggml_free(weights_ctx);
  weights_ctx = nullptr;
  vocrin::contained_buffer_free(weights_buffer);
  weights_buffer = nullptr;
  vocrin::release_placement(&placement);
  backend = nullptr;
}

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

  gguf_init_params ip{true, &m->weights_ctx};
  gguf_context* reader = gguf_init_from_file(lc->path.c_str(), ip);
  if (reader == nullptr || m->weights_ctx == nullptr) {
    if (reader != nullptr) gguf_free(reader);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  st = bind_tensors(m->weights_ctx, m->hparams, &m->weights);
  if (st == VOCRIN_STATUS_OK) st = m->place_on_backend(&p, "moonshine");
  if (st == VOCRIN_STATUS_OK)
    st = place_tensor_data(lc->path.c_str(), reader, m->weights_ctx, m->placement.primary, "moonshine",
                           &m->weights_buffer);
  gguf_free(reader);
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

namespace {

// The four cache tensors of `self` and `cross` elements each in a fresh context and buffer.
bool allocate(KvCache* c, ggml_backend_t backend, ggml_type t, int64_t self, int64_t cross, bool quiet) {
  ggml_init_params ip{4 * ggml_tensor_overhead() + 256, nullptr, true};
  c->ctx = ggml_init(ip);
  if (c->ctx == nullptr) {
    if (!quiet) log_printf(VOCRIN_LOG_ERROR, "moonshine kv_cache: ggml_init failed");
    return false;
  }
  auto make = [&](int64_t n, const char* name) {
    ggml_tensor* x = ggml_new_tensor_1d(c->ctx, t, n);
    ggml_set_name(x, name);
    return x;
  };
  c->k_self = make(self, "kv_self_k");
  c->v_self = make(self, "kv_self_v");
  c->k_cross = make(cross, "kv_cross_k");
  c->v_cross = make(cross, "kv_cross_v");
  c->buffer = ggml_backend_alloc_ctx_tensors(c->ctx, backend);
  if (c->buffer == nullptr) {
    if (!quiet) log_printf(VOCRIN_LOG_ERROR, "moonshine kv_cache: buffer alloc failed");
    ggml_free(c->ctx);
    c->ctx = nullptr;
    c->k_self = c->v_self = c->k_cross = c->v_cross = nullptr;
    return false;
  }
  ggml_backend_buffer_clear(c->buffer, 0);
  return true;
}

}  // namespace

bool kv_cache_init(KvCache* c, ggml_backend_t backend, int n_ctx, int T, int D, int L, int type) {
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    log_printf(VOCRIN_LOG_ERROR, "moonshine kv_cache: unsupported kv_type=%d (only F16/F32)", type);
    return false;
  }
  if (c == nullptr || backend == nullptr || n_ctx < 1 || T < 1 || D < 1 || L < 1) return false;
  const int64_t self = int64_t(L) * D * n_ctx, cross = int64_t(L) * D * T;
  if (!allocate(c, backend, static_cast<ggml_type>(type), self, cross, false)) return false;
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
  if (!allocate(c, backend, static_cast<ggml_type>(type), self, cross, true)) return false;
  c->n_ctx = n_ctx;
  c->T = T;
  c->B = B;
  c->reset_counters();
  return true;
}

bool reset_compute_context(MoonshineSession* s, size_t bytes) { return vocrin::graph::reset_compute_ctx(s, bytes); }

}  // namespace vocrin::moonshine
