// Voxtral realtime at the widths of a 4B-class model with random weights: encoder 1280 wide, 32
// heads of 64, feed-forward 5120, 128 mels, window 750, projector stacking 4 frames; decoder 3072
// wide, 32 query and 8 key/value heads of 128, feed-forward 9216, time conditioning 32 wide. The
// full model has 32 encoder and 26 decoder layers and 131072 tokens (about 4.3B parameters); what
// fits here twice over is run: VOCRIN_BENCH_ENC_LAYERS (default 2) and VOCRIN_BENCH_DEC_LAYERS
// (default 2) layers and the test vocabulary plus VOCRIN_BENCH_EXTRA_TOKENS (default 0) tokens,
// all stated in the counters. A run decodes until the end token or the last audio position;
// "text_bytes" is the length of its text.
//   BM_VrtRun     the offline run over 10 s at 1, 2 and 4 threads, F32 and Q8_0: "features_ms",
//                 "encoder_ms", "decoder_ms" (the run's three phases) and "rtf" (compute over audio time)
//   BM_VrtStream  10 s fed as ten 1 s pieces, one pass each (the default interval), at 2 and 4
//                 threads: per pass "pass_ms_median", "pass_ms_p99" (the slowest of ten), the
//                 finalize, and "rtf" (compute over audio time)
// "peak_rss_mib" is the process's peak resident memory. Run it with OMP_WAIT_POLICY=passive, pinned.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "voxtral_realtime/tiny_voxtral_realtime.h"

namespace {

using voxtral_realtime_test::Geometry;

constexpr int kSeconds = 10;
constexpr int kSamples = kSeconds * 16000;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

Geometry geometry(ggml_type t) {
  Geometry g;
  g.enc_layers = env_int("VOCRIN_BENCH_ENC_LAYERS", 2);
  g.d = 1280;
  g.enc_heads = 32;
  g.head_dim = 64;
  g.enc_ffn = 5120;
  g.mels = 128;
  g.window = 750;
  g.downsample = 4;
  g.dec_layers = env_int("VOCRIN_BENCH_DEC_LAYERS", 2);
  g.h = 3072;
  g.heads = 32;
  g.kv_heads = 8;
  g.dec_head_dim = 128;
  g.ffn = 9216;
  g.ada = 32;
  g.max_pos = 4096;
  g.dec_window = 8192;
  g.extra_tokens = env_int("VOCRIN_BENCH_EXTRA_TOKENS", 0);
  g.edit = [t](tivok::test::TinyModel& m) { m.matrix_type = t; };
  return g;
}

vocrin_model* load(ggml_type t) {
  static std::map<int, vocrin_model*> models;
  vocrin_model*& m = models[int(t)];
  if (m != nullptr) return m;
  const std::string path =
      voxtral_realtime_test::write_model(std::string("bench_vrt_") + ggml_type_name(t) + ".gguf", geometry(t), 11);
  if (path.empty()) return nullptr;
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model_load_file(path.c_str(), &lp, &m);
  std::remove(path.c_str());  // the loaded model no longer needs the file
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

void common_counters(benchmark::State& state) {
  const Geometry g = geometry(GGML_TYPE_F32);
  state.counters["enc_layers"] = g.enc_layers;
  state.counters["dec_layers"] = g.dec_layers;
  state.counters["vocab"] = voxtral_realtime_test::kVocab + g.extra_tokens;
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_mib"] = double(u.ru_maxrss) / 1024.0;
}

void BM_VrtRun(benchmark::State& state) {
  vocrin_session* s = session(type_of(state.range(1)), int(state.range(0)));
  if (s == nullptr) return state.SkipWithError("load");
  const std::vector<float> pcm = voxtral_realtime_test::chirp(kSamples);
  double features = 0, encoder = 0, decoder = 0, wall = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const vocrin_status st = vocrin_run(s, pcm.data(), kSamples, nullptr);
    wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (st != VOCRIN_STATUS_OK && st != VOCRIN_STATUS_OUTPUT_TRUNCATED) return state.SkipWithError("run");
    vocrin_timings t;
    vocrin_timings_init(&t);
    vocrin_get_timings(s, &t);
    features += t.t1_ms;
    encoder += t.t2_ms;
    decoder += t.t3_ms;
  }
  const double n = double(state.iterations());
  state.counters["features_ms"] = features / n;
  state.counters["encoder_ms"] = encoder / n;
  state.counters["decoder_ms"] = decoder / n;
  const char* text = vocrin_full_text(s);
  state.counters["text_bytes"] = text != nullptr ? double(std::string(text).size()) : 0.0;
  state.counters["rtf"] = wall / n / (1000.0 * kSeconds);
  common_counters(state);
  vocrin_session_free(s);
}

void BM_VrtStream(benchmark::State& state) {
  vocrin_session* s = session(type_of(state.range(1)), int(state.range(0)));
  if (s == nullptr) return state.SkipWithError("load");
  const std::vector<float> pcm = voxtral_realtime_test::chirp(kSamples);
  std::vector<double> passes;
  double finalize = 0, total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (vocrin_stream_begin(s, nullptr, nullptr) != VOCRIN_STATUS_OK) return state.SkipWithError("begin");
    for (int at = 0; at < kSamples; at += 16000) {
      const auto f0 = std::chrono::steady_clock::now();
      if (vocrin_stream_feed(s, pcm.data() + at, 16000, nullptr) != VOCRIN_STATUS_OK)
        return state.SkipWithError("feed");
      passes.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count());
    }
    const auto f0 = std::chrono::steady_clock::now();
    if (vocrin_stream_finalize(s, nullptr) != VOCRIN_STATUS_OK) return state.SkipWithError("finalize");
    const auto f1 = std::chrono::steady_clock::now();
    finalize += std::chrono::duration<double, std::milli>(f1 - f0).count();
    total += std::chrono::duration<double, std::milli>(f1 - t0).count();
    vocrin_stream_reset(s);
  }
  std::sort(passes.begin(), passes.end());
  const double n = double(state.iterations());
  state.counters["pass_ms_median"] = passes[passes.size() / 2];
  state.counters["pass_ms_p99"] = passes[std::min(passes.size() - 1, size_t(double(passes.size()) * 0.99))];
  state.counters["finalize_ms"] = finalize / n;
  state.counters["rtf"] = total / n / (1000.0 * kSeconds);
  common_counters(state);
  vocrin_session_free(s);
}

void RunArgs(benchmark::internal::Benchmark* b) {
  for (int type : {0, 1})
    for (int threads : {1, 2, 4}) b->Args({threads, type});
  b->ArgNames({"threads", "q8_0"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void StreamArgs(benchmark::internal::Benchmark* b) {
  for (int type : {0, 1})
    for (int threads : {2, 4}) b->Args({threads, type});
  b->ArgNames({"threads", "q8_0"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_VrtRun)->Apply(RunArgs)->Iterations(2);
BENCHMARK(BM_VrtStream)->Apply(StreamArgs)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
