// Qwen3-ASR and Voxtral at their models' widths with random weights, through the whole offline
// run over 10 s (features, encoder and adaptor, prefill and greedy decode):
//   Qwen3-ASR 0.6B class: encoder 896 wide, 14 heads, feed-forward 3584, 128 mels, 480 convolution
//     channels, chunks of 100 frames, output 1024; decoder 1024 wide, 16 query and 8 key/value
//     heads of 128 with q/k norm, feed-forward 3072, rotary sections (24, 20, 20). Full model:
//     18 encoder and 28 decoder layers, 151936 tokens.
//   Voxtral Mini 3B: encoder 1280 wide, 20 heads, feed-forward 5120, 128 mels over 30 s windows
//     (1500 positions), adapter stacking 4 frames into 3072; decoder 3072 wide, 32 query and 8
//     key/value heads of 128, feed-forward 8192. Full model: 32 encoder and 30 decoder layers,
//     131072 tokens.
// What fits here twice over is run: VOCRIN_BENCH_ENC_LAYERS (default 2) and VOCRIN_BENCH_DEC_LAYERS
// (default 2) layers and the test vocabulary, stated in the counters. A run decodes until the end
// token or its budget; "text_bytes" is the length of its text.
//   BM_Qwen3AsrRun, BM_VoxtralRun  at 1, 2 and 4 threads, F32 and Q8_0: "features_ms", "encoder_ms",
//                 "decoder_ms" (the run's three phases) and "rtf" (compute over audio time)
// "peak_rss_mib" is the process's peak resident memory. Run it with OMP_WAIT_POLICY=passive, pinned.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qwen3_asr/tiny_qwen3_asr.h"
#include "voxtral/tiny_voxtral.h"

namespace {

constexpr int kSeconds = 10;
constexpr int kSamples = kSeconds * 16000;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

int enc_layers() { return env_int("VOCRIN_BENCH_ENC_LAYERS", 2); }
int dec_layers() { return env_int("VOCRIN_BENCH_DEC_LAYERS", 2); }

std::string write_qwen3(ggml_type t) {
  qwen3_asr_test::Geometry g;
  g.enc_layers = enc_layers();
  g.d = 896;
  g.enc_heads = 14;
  g.enc_ffn = 3584;
  g.mels = 128;
  g.channels = 480;
  g.n_window = 50;
  g.dec_layers = dec_layers();
  g.h = 1024;
  g.ffn = 3072;
  g.heads = 16;
  g.kv_heads = 8;
  g.head_dim = 128;
  g.max_pos = 4096;
  g.mrope[0] = 24;
  g.mrope[1] = 20;
  g.mrope[2] = 20;
  g.matrix_type = t;
  return qwen3_asr_test::write_model(std::string("bench_qwen3_") + ggml_type_name(t) + ".gguf", g, 11);
}

std::string write_voxtral(ggml_type t) {
  voxtral_test::Geometry g;
  g.enc_layers = enc_layers();
  g.d = 1280;
  g.enc_heads = 20;
  g.enc_ffn = 5120;
  g.mels = 128;
  g.positions = 1500;
  g.downsample = 4;
  g.window_samples = 480000;
  g.window_frames = 3000;
  g.dec_layers = dec_layers();
  g.h = 3072;
  g.ffn = 8192;
  g.heads = 32;
  g.kv_heads = 8;
  g.head_dim = 128;
  g.max_pos = 8192;
  g.matrix_type = t;
  return voxtral_test::write_model(std::string("bench_voxtral_") + ggml_type_name(t) + ".gguf", g, 11);
}

using Writer = std::function<std::string(ggml_type)>;

vocrin_model* load(const char* family, const Writer& write, ggml_type t) {
  static std::map<std::string, vocrin_model*> models;
  vocrin_model*& m = models[std::string(family) + ggml_type_name(t)];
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

ggml_type type_of(int64_t v) { return v == 0 ? GGML_TYPE_F32 : GGML_TYPE_Q8_0; }

void run(benchmark::State& state, const char* family, const Writer& write) {
  vocrin_model* m = load(family, write, type_of(state.range(1)));
  if (m == nullptr) return state.SkipWithError("load");
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = int(state.range(0));
  vocrin_session* s = nullptr;
  if (vocrin_session_init(m, &sp, &s) != VOCRIN_STATUS_OK) return state.SkipWithError("session");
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
  state.counters["enc_layers"] = enc_layers();
  state.counters["dec_layers"] = dec_layers();
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_mib"] = double(u.ru_maxrss) / 1024.0;
  vocrin_session_free(s);
}

void BM_Qwen3AsrRun(benchmark::State& state) { run(state, "qwen3_asr", write_qwen3); }
void BM_VoxtralRun(benchmark::State& state) { run(state, "voxtral", write_voxtral); }

void RunArgs(benchmark::internal::Benchmark* b) {
  for (int type : {0, 1})
    for (int threads : {1, 2, 4}) b->Args({threads, type});
  b->ArgNames({"threads", "q8_0"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Qwen3AsrRun)->Apply(RunArgs)->Iterations(2);
BENCHMARK(BM_VoxtralRun)->Apply(RunArgs)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
