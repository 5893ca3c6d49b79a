// The Whisper decoder's single-token step at whisper-tiny's geometry (4 layers, 384 wide, 6 heads,
// a 1500-frame cross-attention cache computed once per window) with F32, F16 and Q8_0 weights,
// at 1, 2 and 4 threads. The head is the test vocabulary's (48 tokens), so a real model's
// 51865-token head comes on top. Time per iteration is time per token.
#include <benchmark/benchmark.h>

#include <map>

#include "whisper/tiny_whisper.h"
#include "whisper/whisper.h"

namespace {

using namespace vocrin::whisper;

// Holds a bare pointer and has no destructor, because model_of copies a temporary Model into its
// map and the loaded model must outlive that temporary.
struct Model {
  vocrin_model* model = nullptr;
  explicit Model(ggml_type type) {
    // The 80 and 3000 have to agree with the feature window that prepare feeds to the encoder.
    whisper_test::Geometry g{384, 6, 4, 4, 80, 1500, 448, 480000, 3000, false};
    vocrin_kit::ModelWriter w(11);
    whisper_test::write_keys(w, g);
    whisper_test::write_weights(w, g, type);
    const std::string path = vocrin_kit::temp_file(std::string("step_") + ggml_type_name(type) + ".gguf");
    // A failed write leaves the pointer null, which BM_DecoderStep reports as a skipped run.
    if (w.write(path)) vocrin_model_load_file(path.c_str(), nullptr, &model);
  }
};

// Loads one model per type and keeps it for the thread variants. A failed load is remembered too
// and not tried again.
vocrin_model* model_of(ggml_type type) {
  static std::map<ggml_type, Model> models;
  auto it = models.find(type);
  if (it == models.end()) it = models.emplace(type, Model(type)).first;
  return it->second.model;
}

// Encoder output and cross-attention cache of one window; false on any failure.
bool prepare(WhisperSession* s, const WhisperModel* m) {
  // The order matters: encoding yields T_enc, which sizes the cache, and the cross-attention graph
  // then fills that cache from the encoder output.
  std::vector<float> features(80 * 3000, 0.1f);
  int T_enc = 0;
  if (encode_window(s, m, features.data(), 80, 3000, false, &T_enc) != 0) return false;
  const WhisperHParams& hp = m->hparams;
  if (!kv_cache_init(&s->kv, m->placement.primary, hp.dec.max_target_positions, T_enc, hp.dec.d_model,
                     hp.dec.n_layers, kv_element_type(s, m)))
    return false;
  if (!ensure_compute_ctx(s, 8 << 20)) return false;
  CrossKvGraph cg;
  build_cross_kv_graph(&cg, s->compute_ctx, m->weights, hp, s->kv, s->encoder_out.tensor, T_enc);
  ggml_backend_sched_reset(s->sched);
  return cg.graph != nullptr && ggml_backend_sched_alloc_graph(s->sched, cg.graph) &&
         ggml_backend_sched_graph_compute(s->sched, cg.graph) == GGML_STATUS_SUCCESS;
}

// Opens the first `visible` entries and blocks the rest with a large negative number added before
// the softmax. At p = 4 the causal mask gets 5, so entries 0 to 4 are 0. A graph built without the
// mask passes null and is left alone.
void fill(ggml_tensor* t, int visible) {
  if (t == nullptr) return;
  std::vector<float> v(size_t(ggml_nelements(t)));
  for (size_t j = 0; j < v.size(); ++j) v[j] = int(j) < visible ? 0.0f : -1e9f;
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

void BM_DecoderStep(benchmark::State& state) {
  const auto type = static_cast<ggml_type>(state.range(0));
  vocrin_model* model = model_of(type);
  if (model == nullptr) return state.SkipWithError("model");
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = int(state.range(1));
  vocrin_session* session = nullptr;
  vocrin_session_init(model, &sp, &session);
  auto* s = static_cast<WhisperSession*>(session);
  auto* m = static_cast<WhisperModel*>(model);
  if (!prepare(s, m)) {
    vocrin_session_free(session);
    return state.SkipWithError("prepare");
  }
  // The position cycles through 4 to 127 and starts over, so the time per token averages over
  // self-attention lengths of 5 to 128, whatever the number of iterations.
  const int first = 4, last = 128;
  int p = first;
  int32_t tok = 3;
  for (auto _ : state) {
    // The graph is built, allocated and fed anew for each token, inside the timed loop, so that
    // overhead counts as part of the step.
    ensure_compute_ctx(s, 4 << 20);
    DecoderKvGraph sg;
    build_decoder_kv_graph(&sg, s->compute_ctx, m->weights, m->hparams, s->kv, 1, p, s->T_enc, 1, true,
                           s->decoder_use_flash);
    // The scheduler has to let go of the previous graph before it can allocate the next one.
    ggml_backend_sched_reset(s->sched);
    if (sg.graph == nullptr || !ggml_backend_sched_alloc_graph(s->sched, sg.graph)) {
      // Leaves the loop rather than the function, so that the session is still freed below.
      state.SkipWithError("step graph");
      break;
    }
    ggml_backend_tensor_set(sg.token_ids, &tok, 0, sizeof tok);
    ggml_backend_tensor_set(sg.pos_ids, &p, 0, sizeof p);
    fill(sg.causal_mask, p + 1);
    fill(sg.cross_mask, s->T_enc);
    if (ggml_backend_sched_graph_compute(s->sched, sg.graph) != GGML_STATUS_SUCCESS) {
      state.SkipWithError("compute");
      break;
    }
    p = p + 1 < last ? p + 1 : first;
  }
  state.SetLabel(ggml_type_name(type));
  vocrin_session_free(session);
}

BENCHMARK(BM_DecoderStep)
    ->ArgsProduct({{GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}, {1, 2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
