// The Sortformer diarizer at the 4-speaker streaming model's geometry (random weights: 17 conformer
// layers 512 wide, 8 heads, feed-forward 2048, kernel 9, subsampling 8 with 256 channels, 128 mels;
// 18 transformer layers 192 wide, 8 heads, feed-forward 768), F32 and Q8_0 projections, with the
// high- and low-latency presets at 1, 2 and 4 threads. BM_SortformerRun is one whole run over
// SORTFORMER_BENCH_SECONDS of audio (default 30; the model's own figure is 300); the counter "rtf"
// is run time over audio time and "peak_rss_mb" the process's peak resident memory.
// BM_SortformerCompress is one speaker-cache compression (cache 188 plus one update period).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>

#include "sortformer/tiny_sortformer.h"

namespace {

int seconds() {
  const char* v = std::getenv("SORTFORMER_BENCH_SECONDS");
  const int s = v != nullptr ? std::atoi(v) : 0;
  return s > 0 ? s : 30;
}

sortformer_test::Geometry real_geometry() {
  sortformer_test::Geometry g;
  g.speakers = 4, g.d = 512, g.heads = 8, g.layers = 17, g.ffn = 2048, g.kernel = 9, g.channels = 256, g.mels = 128;
  g.tf_layers = 18, g.tf_d = 192, g.tf_heads = 8, g.tf_ffn = 768;
  g.chunk = 188, g.spkcache = 188, g.fifo = 188, g.period = 188;
  return g;
}

vocrin_model* model(ggml_type type) {
  static std::map<int, vocrin_model*> models;
  auto& m = models[int(type)];
  if (m != nullptr) return m;
  tivok::test::TinyModel tm;
  tm.matrix_type = type;
  const std::string path = sortformer_test::write_model(
      std::string("bench_sortformer_") + ggml_type_name(type) + ".gguf", real_geometry(), 3, tm);
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model_load_file(path.c_str(), &lp, &m);
  return m;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

// Args: preset (2 high latency, 3 low latency), threads, 0 F32 / 1 Q8_0.
void BM_SortformerRun(benchmark::State& state) {
  vocrin_model* m = model(state.range(2) != 0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F32);
  if (m == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = int32_t(state.range(1));
  vocrin_session* s = nullptr;
  vocrin_session_init(m, &sp, &s);
  const std::vector<float> pcm = sortformer_test::two_tones(seconds() * 16000);
  vocrin_sortformer_stream_ext ext;
  vocrin_sortformer_stream_ext_init(&ext);
  ext.value = uint32_t(state.range(0));
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  rp.extension = &ext;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (vocrin_run(s, pcm.data(), int32_t(pcm.size()), &rp) != VOCRIN_STATUS_OK) state.SkipWithError("run failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  vocrin_timings t;
  vocrin_timings_init(&t);
  vocrin_get_timings(s, &t);
  state.counters["rtf"] = total / double(state.iterations()) / double(seconds());
  state.counters["chunks_ms"] = t.t2_ms;
  state.counters["peak_rss_mb"] = peak_rss_mb();
  vocrin_session_free(s);
}
BENCHMARK(BM_SortformerRun)
    ->ArgsProduct({{2, 3}, {1, 2, 4}, {0, 1}})
    ->ArgNames({"preset", "threads", "q8"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_SortformerCompress(benchmark::State& state) {
  const int S = 4, K = 188, N = K + int(state.range(0)), D = 512;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  vocrin::sortformer::StreamConfig c;
  c.spkcache_len = K;
  vocrin::sortformer::StreamState base;
  vocrin::sortformer::reset_stream_state(&base, D);
  base.cache_rows = N;
  base.cache_probs_valid = true;
  for (int i = 0; i < N * S; ++i) base.cache_probs.push_back(u(rng));
  for (int i = 0; i < N * D; ++i) base.cache_emb.push_back(u(rng));
  for (auto _ : state) {
    state.PauseTiming();
    vocrin::sortformer::StreamState st = base;
    state.ResumeTiming();
    vocrin::sortformer::compress_speaker_cache(&st, c, S, D);
    benchmark::DoNotOptimize(st.cache_emb.data());
  }
}
BENCHMARK(BM_SortformerCompress)->Arg(144)->Arg(188)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
