#pragma once
// What the speech-LLM run benchmarks share: models written once per weight type and loaded from
// the file they are written to, a session per case (args: threads, then 0 for F32 or 1 for Q8_0),
// the offline run over 10 s of the kit's chirp, and the counters every case reports. Layer counts
// and extra tokens come from VOCRIN_BENCH_ENC_LAYERS, VOCRIN_BENCH_DEC_LAYERS (default 2 each)
// and VOCRIN_BENCH_EXTRA_TOKENS (default 0).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kit/loaded.h"
#include "vocrin.h"

namespace speech_llm_bench {

constexpr int kSeconds = 10;
constexpr int kSamples = kSeconds * 16000;

inline int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}
inline int enc_layers() { return env_int("VOCRIN_BENCH_ENC_LAYERS", 2); }
inline int dec_layers() { return env_int("VOCRIN_BENCH_DEC_LAYERS", 2); }
inline int extra_tokens() { return env_int("VOCRIN_BENCH_EXTRA_TOKENS", 0); }

inline ggml_type type_of(int64_t v) { return v == 0 ? GGML_TYPE_F32 : GGML_TYPE_Q8_0; }

// Writes the model file of a weight type and returns its path ("" when it could not).
using Writer = std::function<std::string(ggml_type)>;

// The model of a family and weight type, loaded once per process.
inline vocrin_model* load(const std::string& family, const Writer& write, ggml_type t) {
  static std::map<std::string, vocrin_model*> models;
  vocrin_model*& m = models[family + ggml_type_name(t)];
  if (m != nullptr) return m;
  const std::string path = write(t);
  if (path.empty()) return nullptr;
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model_load_file(path.c_str(), &lp, &m);
  std::remove(path.c_str());  // the loaded model no longer needs the file
  return m;
}

// A session on the case's model and thread count; null (and the case skipped) when none opens.
inline vocrin_session* open_session(benchmark::State& state, const std::string& family, const Writer& write) {
  vocrin_model* m = load(family, write, type_of(state.range(1)));
  if (m == nullptr) {
    state.SkipWithError("load");
    return nullptr;
  }
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = int(state.range(0));
  vocrin_session* s = nullptr;
  if (vocrin_session_init(m, &sp, &s) != VOCRIN_STATUS_OK) {
    state.SkipWithError("session");
    return nullptr;
  }
  return s;
}

// The layers run, the vocabulary (when known) and the process's peak resident memory.
inline void common_counters(benchmark::State& state, int vocab = -1) {
  state.counters["enc_layers"] = enc_layers();
  state.counters["dec_layers"] = dec_layers();
  if (vocab >= 0) state.counters["vocab"] = vocab;
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_mib"] = double(u.ru_maxrss) / 1024.0;
}

// The offline run over 10 s: "features_ms", "encoder_ms", "decoder_ms" (the run's three phases),
// "text_bytes" and "rtf" (wall time over audio time).
inline void run(benchmark::State& state, const std::string& family, const Writer& write, int vocab = -1) {
  vocrin_session* s = open_session(state, family, write);
  if (s == nullptr) return;
  const std::vector<float> pcm = vocrin_kit::chirp(kSamples);
  double features = 0, encoder = 0, decoder = 0, wall = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const vocrin_status st = vocrin_run(s, pcm.data(), kSamples, nullptr);
    wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (st != VOCRIN_STATUS_OK && st != VOCRIN_STATUS_OUTPUT_TRUNCATED) {
      vocrin_session_free(s);
      return state.SkipWithError("run");
    }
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
  common_counters(state, vocab);
  vocrin_session_free(s);
}

// F32 and Q8_0 at 1, 2 and 4 threads.
inline void RunArgs(benchmark::internal::Benchmark* b) {
  for (int type : {0, 1})
    for (int threads : {1, 2, 4}) b->Args({threads, type});
  b->ArgNames({"threads", "q8_0"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace speech_llm_bench
