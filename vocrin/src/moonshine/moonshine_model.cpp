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

void KvCache::release() {
  free_tensors();
  n_ctx = used = n_past = T = 0;
  B = 1;
  cross_ready = false;
}

MoonshineSession::~MoonshineSession() { kv.release(); }

namespace {

// The encoder's and the cross projection's graphs of 5 s of audio (the shortest with 32 encoder
// frames when that is more), built and dropped: their weights are packed now, not by the first run.
void pack_at_load(const MoonshineModel& m) {
  const MoonshineHParams& hp = m.hparams;
  int n = 80000, L1 = 0, L2 = 0, T_enc = 0;
  while (n < (1 << 24) && (!stem_lengths(hp, n, &L1, &L2, &T_enc) || T_enc < 32)) n *= 2;
  if (!stem_lengths(hp, n, &L1, &L2, &T_enc)) return;
  vocrin::graph::pack_weights_at_load(size_t(8) << 20, [&](ggml_context* ctx) {
    EncoderGraph eg;
    build_encoder_graph(&eg, ctx, m.weights, hp, n, true);
    const int64_t D = hp.dec.d_model, rows = int64_t(T_enc) * int64_t(m.weights.dec_layers.size());
    KvCache kv;
    kv.k_cross = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D * rows);
    kv.v_cross = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D * rows);
    kv.T = T_enc;
    CrossKvGraph cg;
    build_cross_kv_graph(&cg, ctx, m.weights, hp, kv, T_enc);
    kv.k_cross = kv.v_cross = nullptr;  // the scratch context's, not the cache's
  });
}

vocrin_status load_steps(MoonshineModel* m, const vocrin::FamilyLoad& f) {
  set_model_capabilities(m);
  vocrin_status st = vocrin::read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &m->hparams);
  if (st == VOCRIN_STATUS_OK) st = check_against_file(f.g, m->hparams, m->tok);
  if (st != VOCRIN_STATUS_OK) return st;
  // Flags the file may set that this family never offers.
  m->caps.translate = 0;
  m->caps.streaming = 0;
  const int R = m->hparams.dec.max_position_embeddings;
  m->caps.max_audio_ms = R > 0 ? int64_t(R) * 250 : 0;
  st = vocrin::load_weights(m, f, &m->held,
                            [&](ggml_context* ctx) { return bind_tensors(ctx, m->hparams, &m->weights); });
  if (st == VOCRIN_STATUS_OK) pack_at_load(*m);
  return st;
}

// Plain names for a batch too; a batch's allocation failures are not logged.
constexpr vocrin::KvCacheStyle kCacheStyle{"moonshine", 1, false, true, false};

}  // namespace

vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return vocrin::load_family<MoonshineModel>(
      lc, params, out, arch_ops, [](MoonshineModel& m, const vocrin::FamilyLoad& f) { return load_steps(&m, f); });
}

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return vocrin::init_family_session<MoonshineSession>(model, params, out, arch_ops, [](MoonshineSession& s) {
    s.kv.B = 1;
    s.encoder_use_flash = true;
    s.decoder_use_flash = s.model->placement.primary_kind != vocrin::kBackendMetal;
  });
}

bool kv_cache_init(KvCache* c, ggml_backend_t backend, int n_ctx, int T, int D, int L, int type) {
  return kv_cache_init_batched(c, backend, n_ctx, T, D, L, type, 1);
}

bool kv_cache_init_batched(KvCache* c, ggml_backend_t backend, int n_ctx, int T, int D, int L, int type, int B) {
  if (vocrin::init_kv_tensors(c, kCacheStyle, backend, type, {D, L, n_ctx, T, B}) == 0) return false;
  c->n_ctx = n_ctx;
  c->T = T;
  c->B = B > 1 ? B : 1;
  c->reset_counters();
  return true;
}

bool reset_compute_context(MoonshineSession* s, size_t bytes) { return vocrin::graph::reset_compute_ctx(s, bytes); }

}  // namespace vocrin::moonshine
