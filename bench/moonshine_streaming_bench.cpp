// Moonshine streaming at a geometry the size of the catalog's Streaming Tiny (random weights):
// frames of 80 samples, encoder and decoder 288 wide with 8 heads of 36, 6 + 6 layers, feed-forward
// 1152, 32768 tokens, 4096 positions, windows (16, 4) in the first and last encoder layer and
// (16, 1) between (look-back 90, look-ahead 6 frames): about 38M parameters. The end token never
// wins, so every decode runs to its budget (56 tokens for 5 s).
//   BM_MssEncoder   one encoder window over 5 s of audio
//   BM_MssDecode    the cross keys and values and the greedy decode over those 250 frames
//   BM_MssRun       the whole offline run; counter "rtf" is compute time over audio time
//   BM_MssStream60s 60 s fed in 20 ms blocks: per-feed latency (median, p99), the finalize, and
//                   "realtime" = audio time over compute time (above 1: keeps up)
// Each at 1, 2 and 4 threads, F32 and Q8_0 weights; "peak_rss_mib" is the process's peak resident memory.
// Run it as the application runs, with OMP_WAIT_POLICY=passive, pinned with taskset: spinning
// workers on a busy machine make the many small decoder graphs many times slower.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "moonshine_streaming/tiny_moonshine_streaming.h"

namespace {

namespace ms = vocrin::moonshine_streaming;
using moonshine_streaming_test::Geometry;

constexpr int kSamples = 5 * 16000;

Geometry tiny_geometry(ggml_type t) {
  Geometry g;
  g.enc_d = g.dec_d = 288;
  g.enc_heads = g.dec_heads = 8;
  g.enc_head_dim = 36;
  g.enc_layers = g.dec_layers = 6;
  g.enc_ffn = g.dec_ffn = 1152;
  g.frame_len = 80;
  g.windows = {16, 4, 16, 1, 16, 1, 16, 1, 16, 1, 16, 4};
  g.max_pos = 4096;
  g.ending = moonshine_streaming_test::Ending::never;
  g.matrix_type = t;
  g.vocab = 32768;
  return g;
}

vocrin_model* load(ggml_type t) {
  static std::map<int, vocrin_model*> models;
  vocrin_model*& m = models[int(t)];
  if (m != nullptr) return m;
  Geometry g = tiny_geometry(t);
  const std::string path = moonshine_streaming_test::write_model(
      std::string("bench_mss_") + ggml_type_name(t) + ".gguf", g, 11);
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model_load_file(path.c_str(), &lp, &m);
  return m;
}

vocrin_session* session(ggml_type t, int threads) {
  vocrin_model* m = load(t);
  if (m == nullptr) return nullptr;
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = threads;
  vocrin_session* s = nullptr;
  vocrin_session_init(m, &sp, &s);
  return s;
}

ggml_type type_of(int64_t v) { return v == 0 ? GGML_TYPE_F32 : GGML_TYPE_Q8_0; }

void peak_memory(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_mib"] = double(u.ru_maxrss) / 1024.0;
}

void BM_MssEncoder(benchmark::State& state) {
  vocrin_session* s = session(type_of(state.range(1)), int(state.range(0)));
  if (s == nullptr) return state.SkipWithError("load");
  auto* ss = static_cast<ms::MoonshineStreamingSession*>(s);
  const std::vector<float> pcm = moonshine_streaming_test::chirp(kSamples);
  std::vector<float> frames;
  int T = 0;
  for (auto _ : state)
    if (ms::encode_window(ss, pcm.data(), kSamples, false, &frames, &T) != VOCRIN_STATUS_OK) state.SkipWithError("enc");
  state.counters["frames"] = T;
  peak_memory(state);
  vocrin_session_free(s);
}

void BM_MssDecode(benchmark::State& state) {
  vocrin_session* s = session(type_of(state.range(1)), int(state.range(0)));
  if (s == nullptr) return state.SkipWithError("load");
  auto* ss = static_cast<ms::MoonshineStreamingSession*>(s);
  const std::vector<float> pcm = moonshine_streaming_test::chirp(kSamples);
  vocrin_run(s, pcm.data(), kSamples, nullptr);  // fills the cross rows
  const int T = ss->kv.n_cross;
  for (auto _ : state) {
    if (ms::greedy_decode(ss, T, false) != VOCRIN_STATUS_OK) state.SkipWithError("decode");
    ss->reset_result();
  }
  state.counters["tokens"] = ms::generation_budget(static_cast<const ms::MoonshineStreamingModel*>(ss->model)->hparams, T);
  peak_memory(state);
  vocrin_session_free(s);
}

void BM_MssRun(benchmark::State& state) {
  vocrin_session* s = session(type_of(state.range(1)), int(state.range(0)));
  if (s == nullptr) return state.SkipWithError("load");
  const std::vector<float> pcm = moonshine_streaming_test::chirp(kSamples);
  for (auto _ : state) {
    const vocrin_status st = vocrin_run(s, pcm.data(), kSamples, nullptr);
    if (st != VOCRIN_STATUS_OK && st != VOCRIN_STATUS_OUTPUT_TRUNCATED) state.SkipWithError("run");
  }
  state.counters["rtf"] =
      benchmark::Counter(5.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  peak_memory(state);
  vocrin_session_free(s);
}

void BM_MssStream60s(benchmark::State& state) {
  vocrin_session* s = session(type_of(state.range(1)), int(state.range(0)));
  if (s == nullptr) return state.SkipWithError("load");
  constexpr int kBlock = 320;  // 20 ms
  const std::vector<float> pcm = moonshine_streaming_test::chirp(60 * 16000);
  std::vector<double> feeds;
  double total = 0, finalize = 0;
  for (auto _ : state) {
    feeds.clear();
    if (vocrin_stream_begin(s, nullptr, nullptr) != VOCRIN_STATUS_OK) return state.SkipWithError("begin");
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < pcm.size(); at += kBlock) {
      const auto f0 = std::chrono::steady_clock::now();
      if (vocrin_stream_feed(s, pcm.data() + at, kBlock, nullptr) != VOCRIN_STATUS_OK) return state.SkipWithError("feed");
      feeds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count());
    }
    const auto f0 = std::chrono::steady_clock::now();
    vocrin_stream_finalize(s, nullptr);
    finalize = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count();
    total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    vocrin_stream_reset(s);
  }
  std::sort(feeds.begin(), feeds.end());
  state.counters["feed_median_ms"] = feeds[feeds.size() / 2];
  state.counters["feed_p99_ms"] = feeds[feeds.size() * 99 / 100];
  state.counters["feed_max_ms"] = feeds.back();
  state.counters["finalize_ms"] = finalize;
  state.counters["realtime"] = 60.0 / total;
  peak_memory(state);
  vocrin_session_free(s);
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "q8"});
  for (int type : {0, 1})
    for (int n : {1, 2, 4}) b->Args({n, type});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_MssEncoder)->Apply(Args);
BENCHMARK(BM_MssDecode)->Apply(Args);
BENCHMARK(BM_MssRun)->Apply(Args);
BENCHMARK(BM_MssStream60s)->Apply(Args)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
