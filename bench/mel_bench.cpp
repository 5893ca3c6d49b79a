// Log-mel features of 30 s of 16 kHz audio, on one thread and on several.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/mel_frontend.h"

namespace {

std::vector<float> audio_30s() {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> v(30 * 16000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.3f * std::sin(0.17f * float(i)) + noise(rng);
  return v;
}

void run(benchmark::State& state, vocrin::MelFrontendConfig config) {
  const vocrin::MelFrontend fe(config);
  const std::vector<float> pcm = audio_30s();
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  for (auto _ : state) {
    fe.compute(pcm.data(), int64_t(pcm.size()), out, &mels, &frames, int32_t(state.range(0)));
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frames"] = frames;
}

// The defaults: 512-point FFT, 128 bands, reflect padding, per-feature normalisation.
void BM_Mel30s_Pow2(benchmark::State& state) { run(state, vocrin::MelFrontendConfig{}); }

// Whisper's 400-point FFT with 80 bands and per-utterance normalisation.
void BM_Mel30s_Fft400(benchmark::State& state) {
  vocrin::MelFrontendConfig c;
  c.n_fft = 400;
  c.num_mels = 80;
  c.pre_emphasis = 0;
  c.normalize = "per_utterance";
  run(state, c);
}

}  // namespace

BENCHMARK(BM_Mel30s_Pow2)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mel30s_Fft400)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
