// Canary-Qwen at the widths of a 2.5B-class model with random weights: a FastConformer encoder
// 1024 wide with 8 heads, feed-forward 4096, kernel 9 and 256 subsampling channels over 128 mels;
// a causal decoder 2048 wide with 16 query and 8 key/value heads of 128 and feed-forward 6144. The
// full model has 32 encoder and 28 decoder layers and about 152K tokens (about 2.5B parameters);
// what fits here twice over is run: VOCRIN_BENCH_ENC_LAYERS (default 2) and VOCRIN_BENCH_DEC_LAYERS
// (default 2) layers and the test vocabulary plus VOCRIN_BENCH_EXTRA_TOKENS (default 0) tokens,
// all stated in the counters. A run decodes until the end token or its budget; "text_bytes" is the
// length of its text.
//   BM_CqRun  the offline run over 10 s at 1, 2 and 4 threads, F32 and Q8_0: "features_ms",
//             "encoder_ms", "decoder_ms" (the run's three phases) and "rtf" (compute over audio time)
// "peak_rss_mib" is the process's peak resident memory. Run it with OMP_WAIT_POLICY=passive, pinned.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "canary_qwen/tiny_canary_qwen.h"

namespace {

using canary_qwen_test::Geometry;

constexpr int kSeconds = 10;
constexpr int kSamples = kSeconds * 16000;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

Geometry geometry(ggml_type t) {
  Geometry g;
  g.enc_layers = env_int("VOCRIN_BENCH_ENC_LAYERS", 2);
  g.d = 1024;
  g.enc_heads = 8;
  g.enc_ffn = 4096;
  g.kernel = 9;
  g.channels = 256;
  g.dec_layers = env_int("VOCRIN_BENCH_DEC_LAYERS", 2);
  g.h = 2048;
  g.heads = 16;
  g.kv_heads = 8;
  g.head_dim = 128;
  g.ffn = 6144;
  g.max_pos = 4096;
  g.extra_tokens = env_int("VOCRIN_BENCH_EXTRA_TOKENS", 0);
  g.matrix_type = t;
  return g;
}

vocrin_model* load(ggml_type t) {
  static std::map<int, vocrin_model*> models;
  vocrin_model*& m = models[int(t)];
  if (m != nullptr) return m;
  const std::string path =
      canary_qwen_test::write_model(std::string("bench_cq_") + ggml_type_name(t) + ".gguf", geometry(t), 11);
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
  state.counters["vocab"] = canary_qwen_test::kVocab + g.extra_tokens;
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_mib"] = double(u.ru_maxrss) / 1024.0;
}

void BM_CqRun(benchmark::State& state) {
  vocrin_session* s = session(type_of(state.range(1)), int(state.range(0)));
  if (s == nullptr) return state.SkipWithError("load");
  const std::vector<float> pcm = canary_qwen_test::chirp(kSamples);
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

void RunArgs(benchmark::internal::Benchmark* b) {
  for (int type : {0, 1})
    for (int threads : {1, 2, 4}) b->Args({threads, type});
  b->ArgNames({"threads", "q8_0"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_CqRun)->Apply(RunArgs)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
