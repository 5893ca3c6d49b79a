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
#include <algorithm>

#include "speech_llm_geometry.h"
#include "speech_llm_run.h"

namespace {

using voxtral_realtime_test::Geometry;
using namespace speech_llm_bench;

Geometry geometry(ggml_type t) { return voxtral_realtime_geometry(enc_layers(), dec_layers(), extra_tokens(), t); }

std::string write(ggml_type t) {
  return voxtral_realtime_test::write_model(std::string("bench_vrt_") + ggml_type_name(t) + ".gguf", geometry(t), 11);
}

const int kVocab = voxtral_realtime_test::kVocab + extra_tokens();

void BM_VrtRun(benchmark::State& state) { run(state, "voxtral_realtime", write, kVocab); }

void BM_VrtStream(benchmark::State& state) {
  vocrin_session* s = open_session(state, "voxtral_realtime", write);
  if (s == nullptr) return;
  const std::vector<float> pcm = vocrin_kit::chirp(kSamples);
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
  common_counters(state, kVocab);
  vocrin_session_free(s);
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
