// The Moonshine streaming model and session: GGUF load, session creation and the key/value cache.
#include <algorithm>

#include "core/backend_select.h"
#include "core/family_load.h"
#include "core/logging.h"
#include "moonshine_streaming/moonshine_streaming.h"

namespace vocrin::moonshine_streaming {

// The entries are positional and must keep the field order of vocrin_arch_ops. The name also
// serves load, which compares the model's variant with it.
const vocrin_arch_ops arch_ops = {
    "moonshine_streaming", load,           init_context,  run,          run_batch, stream_prepare,
    stream_begin,          stream_feed,    stream_finalize, stream_reset, ext_validate, nullptr,
};

// Puts the cache back to its empty state along with freeing the tensors. Clearing filled makes
// greedy_decode refuse to run until cross_kv has written new entries.
void KvCache::release() {
  free_tensors();
  n_self = used_self = used_cross = 0;
  n_cross = 0;
  n_batch = 1;
  filled = false;
}

MoonshineStreamingSession::~MoonshineStreamingSession() { kv.release(); }

namespace {

// The order is fixed by what each step needs: check_against_file uses both the tokenizer and the
// hyperparameters, and the weights come last because binding them takes checked sizes.
vocrin_status load_steps(MoonshineStreamingModel* m, const vocrin::FamilyLoad& f) {
  set_model_capabilities(m);
  vocrin_status st = vocrin::read_file_capabilities(f.g, m);
  if (st == VOCRIN_STATUS_OK) st = m->tok.load(f.g);
  if (st == VOCRIN_STATUS_OK) st = read_hparams(f.g, &m->hparams);
  if (st == VOCRIN_STATUS_OK) st = check_against_file(f.g, m->hparams, m->tok);
  if (st != VOCRIN_STATUS_OK) return st;
  // Set again after the file's capabilities were read, so these two stay 0 whatever the file
  // declares.
  m->caps.translate = 0;
  m->caps.timestamps = 0;
  // No stretch longer than the adapter's position table is transcribed.
  const int64_t P = m->hparams.dec.max_position_embeddings;
  // The smaller of two limits: 250 ms per position, and the audio the positions really cover. With
  // 4096 positions and frame_len 80 these are 1024000 and 81920 ms, so the second wins; the first
  // wins once frame_len exceeds 1000.
  m->caps.max_audio_ms = std::min<int64_t>(250 * P, position_limit_ms(m->hparams));
  return vocrin::load_weights(m, f, &m->held,
                              [&](ggml_context* ctx) { return bind_tensors(ctx, m->hparams, &m->weights); });
}

constexpr vocrin::KvCacheStyle kCacheStyle{"moonshine_streaming", 1, false, true, false};

}  // namespace

vocrin_status load(vocrin::LoadContext* lc, const vocrin_model_load_params* params, vocrin_model** out) {
  return vocrin::load_family<MoonshineStreamingModel>(
      lc, params, out, arch_ops, [](MoonshineStreamingModel& m, const vocrin::FamilyLoad& f) {
        // A variant that merely repeats the architecture name is replaced by the hyphenated form.
        if (m.variant == arch_ops.name) m.variant = "moonshine-streaming";
        return load_steps(&m, f);
      });
}

vocrin_status init_context(vocrin_model* model, const vocrin_session_params* params, vocrin_session** out) {
  return vocrin::init_family_session<MoonshineStreamingSession>(model, params, out, arch_ops,
                                                                [](MoonshineStreamingSession& s) {
                                                                  s.encoder_use_flash = true;
                                                                  s.decoder_use_flash = true;
                                                                });
}

bool kv_cache_init(KvCache* c, ggml_backend_t backend, int n_self, int n_cross, int D, int n_layers, int type) {
  return kv_cache_init_batched(c, backend, n_self, n_cross, D, n_layers, type, 1);
}

// The sizes and counters are written only after the tensors were created, so a false return leaves
// them unchanged. A new cache starts with filled off: it has room but no cross entries yet.
bool kv_cache_init_batched(KvCache* c, ggml_backend_t backend, int n_self, int n_cross, int D, int n_layers, int type,
                           int n_batch) {
  if (vocrin::init_kv_tensors(c, kCacheStyle, backend, type, {D, n_layers, n_self, n_cross, n_batch}) == 0)
    return false;
  c->n_self = n_self;
  c->n_cross = n_cross;
  // A batch count below 1 is recorded as 1, the value ensure_kv_cache looks for when it decides on
  // reuse.
  c->n_batch = n_batch > 1 ? n_batch : 1;
  c->used_self = c->used_cross = 0;
  c->filled = false;
  return true;
}

}  // namespace vocrin::moonshine_streaming
