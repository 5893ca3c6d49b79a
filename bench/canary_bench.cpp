// Canary at Canary 180M Flash's geometry with random weights (17 conformer layers 512 wide, 8 heads,
// feed-forward 2048, kernel 9, subsampling 8 with 256 channels, 128 mels; a 4-layer decoder 1024
// wide with 16 heads, feed-forward 4096, about 5,000 pieces) on 30 s of audio, F32 and Q8_0
// weights, 1, 2 and 4 threads. The session's context holds the 5-token prompt and 64 more, so every
// run decodes the same 64 tokens (reported as truncated). Counters: encoder and decoder
// milliseconds of the last run, "rtf" compute over audio time, "peak_rss_mb" the process's peak.
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <string>

#include "canary/tiny_canary.h"

namespace {

constexpr int kSeconds = 30;
constexpr int kSamples = kSeconds * 16000;
constexpr int kTokens = 64;

double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

vocrin_model* model_of(ggml_type type) {
  static std::map<int, vocrin_model*> models;
  auto it = models.find(int(type));
  if (it != models.end()) return it->second;
  canary_test::Geometry g;
  g.d = 512, g.heads = 8, g.enc_layers = 17, g.enc_ffn = 2048, g.kernel = 9, g.channels = 256;
  g.D = 1024, g.dec_heads = 16, g.dec_layers = 4, g.dec_ffn = 4096, g.max_pos = 1024;
  g.pos_emb_max_len = 5000;
  g.projection = true;
  g.ending = canary_test::Ending::random;
  g.matrix_type = type;
  g.extra_pieces = 5000 - canary_test::vocab_size();
  const std::string path = canary_test::write_model(std::string("bench_canary_") + ggml_type_name(type) + ".gguf", g, 5);
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model* m = nullptr;
  vocrin_model_load_file(path.c_str(), &lp, &m);
  models[int(type)] = m;
  return m;
}

void BM_CanaryRun(benchmark::State& state) {
  const ggml_type type = state.range(1) == 0 ? GGML_TYPE_F32 : GGML_TYPE_Q8_0;
  vocrin_model* model = model_of(type);
  if (model == nullptr) {
    state.SkipWithError("load");
    return;
  }
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = int32_t(state.range(0));
  sp.n_ctx = 5 + kTokens;
  vocrin_session* s = nullptr;
  if (vocrin_session_init(model, &sp, &s) != VOCRIN_STATUS_OK) {
    state.SkipWithError("session");
    return;
  }
  const std::vector<float> pcm = canary_test::chirp(kSamples);
  for (auto _ : state) {
    const vocrin_status st = vocrin_run(s, pcm.data(), kSamples, nullptr);
    if (st != VOCRIN_STATUS_OK && st != VOCRIN_STATUS_OUTPUT_TRUNCATED) state.SkipWithError("run");
  }
  state.counters["encoder_ms"] = double(s->phase_us[1]) / 1000.0;
  state.counters["decoder_ms"] = double(s->phase_us[2]) / 1000.0;
  state.counters["rtf"] = benchmark::Counter(double(kSeconds), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.SetLabel(ggml_type_name(type));
  vocrin_session_free(s);
}

BENCHMARK(BM_CanaryRun)
    ->ArgsProduct({{1, 2, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
