// Granite Speech at the geometry taken here for the 2B variant, with random weights: 16 conformer
// blocks of 1024 (8 heads of 128, feed-forward x4, kernel 15, expansion 2, blocks of 200 frames,
// 512 relative positions) over 80 mel bands in pairs, a 2-block Q-Former of 1024 (16 heads,
// feed-forward 4096, windows of 15 frames, 3 embeddings each), and a decoder of 40 layers of 2048
// (16 query and 4 key/value heads of 128, SwiGLU 8192, a tied head of 100352 tokens); F32 and Q8_0
// weights at 1, 2 and 4 threads.
//
// BM_GraniteSpeechAudio: 30 s of audio through features, encoder, projector and the prefill of the
// prompt with its 300 audio embeddings; the decoder's end id is its every arg-max, so no step runs.
// BM_GraniteSpeechDecode: 2 s of audio whose greedy decode runs its whole budget of 256 tokens.
// Counters: mel_ms, encoder_ms (encoder and projector), prefill_ms, steps_ms (the step loop),
// ms_per_step, rtf (compute over audio time), peak_rss_mb. VOCRIN_BENCH_LAYERS=<n> builds n
// encoder blocks and n decoder layers in place of 16 and 40 (stated with the numbers).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "granite_speech/tiny_granite.h"

namespace {

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

int layers(int full) {
  const char* v = std::getenv("VOCRIN_BENCH_LAYERS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : full;
}

granite_test::Geometry geometry(ggml_type type) {
  granite_test::Geometry g;
  g.enc_layers = layers(16), g.hidden = 1024, g.enc_heads = 8, g.ff_mult = 4, g.kernel = 15, g.expansion = 2;
  g.context = 200, g.max_pos = 512, g.mels = 80, g.output_dim = 256;
  g.q_layers = 2, g.q_hidden = 1024, g.q_ffn = 4096, g.q_heads = 16, g.window = 15, g.downsample = 5;
  g.dec_layers = layers(40), g.h = 2048, g.ffn = 8192, g.heads = 16, g.kv_heads = 4, g.head_dim = 128;
  g.max_positions = 4096;
  g.extra_tokens = 100352 - granite_test::kVocab;
  g.variant = "granite-speech-4.1-2b";
  g.matrix_type = type;
  return g;
}

// The model of `type`; `ends` gives every arg-max to the end id (output norm 0, end id 0).
vocrin_model* model_of(ggml_type type, bool ends) {
  static std::map<std::pair<int, bool>, vocrin_model*> models;
  const auto key = std::make_pair(int(type), ends);
  if (auto it = models.find(key); it != models.end()) return it->second;
  granite_test::Geometry g = geometry(type);
  if (ends) {
    g.edit = [](tivok::test::TinyModel& m) {
      m.values["dec.output_norm.weight"] = [](const auto&, std::vector<float> v) {
        std::fill(v.begin(), v.end(), 0.0f);
        return v;
      };
    };
    g.edit_keys = [](vocrin_kit::ModelWriter& w) { w.set_u32("tokenizer.ggml.eos_token_id", 0); };
  }
  const std::string path = granite_test::write_model(
      std::string("bench_granite_speech_") + ggml_type_name(type) + (ends ? "_ends" : "") + ".gguf", g, 5);
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model* m = nullptr;
  vocrin_model_load_file(path.c_str(), &lp, &m);
  std::remove(path.c_str());
  models[key] = m;
  return m;
}

void run(benchmark::State& state, bool ends, int seconds) {
  const ggml_type type = state.range(1) == 0 ? GGML_TYPE_F32 : GGML_TYPE_Q8_0;
  vocrin_model* model = model_of(type, ends);
  if (model == nullptr) {
    state.SkipWithError("load");
    return;
  }
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = int32_t(state.range(0));
  vocrin_session* s = nullptr;
  if (vocrin_session_init(model, &sp, &s) != VOCRIN_STATUS_OK) {
    state.SkipWithError("session");
    return;
  }
  const std::vector<float> pcm = granite_test::chirp(seconds * 16000);
  double mel = 0, enc = 0, prefill = 0, steps = 0, wall = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const vocrin_status st = vocrin_run(s, pcm.data(), int32_t(pcm.size()), nullptr);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (st != VOCRIN_STATUS_OK && st != VOCRIN_STATUS_OUTPUT_TRUNCATED) {
      state.SkipWithError("run");
      break;
    }
    mel = double(s->phase_us[0]) / 1000.0, enc = double(s->phase_us[1]) / 1000.0;
    prefill = double(s->phase_us[2]) / 1000.0;
    steps = ms - mel - enc - prefill;
    wall = ms;
  }
  state.counters["mel_ms"] = mel;
  state.counters["encoder_ms"] = enc;
  state.counters["prefill_ms"] = prefill;
  state.counters["steps_ms"] = steps;
  if (!ends) state.counters["ms_per_step"] = steps / 256.0;
  state.counters["rtf"] = wall / (seconds * 1000.0);
  state.counters["peak_rss_mb"] = peak_rss_mb();
  vocrin_session_free(s);
}

void BM_GraniteSpeechAudio(benchmark::State& state) { run(state, true, 30); }
void BM_GraniteSpeechDecode(benchmark::State& state) { run(state, false, 2); }

void args(benchmark::internal::Benchmark* b) {
  for (int type : {0, 1})
    for (int threads : {1, 2, 4}) b->Args({threads, type});
  b->ArgNames({"threads", "q8"})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}
BENCHMARK(BM_GraniteSpeechAudio)->Apply(args);
BENCHMARK(BM_GraniteSpeechDecode)->Apply(args);

}  // namespace

BENCHMARK_MAIN();
