// The recorder worker's per-block costs against the real-time budget: resampling a 50 ms block,
// one level-meter transform, and one Silero frame (30 ms of audio).
#include <benchmark/benchmark.h>

#include <cmath>

#include "audio_toolkit/audio/resampler.h"
#include "audio_toolkit/audio/visualizer.h"
#include "audio_toolkit/vad/silero_vad.h"

namespace {

// A 440 Hz sine at half of full scale; at 48000 samples per second one cycle takes about 109
// samples.
std::vector<float> tone(size_t n, uint32_t rate) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / rate));
  return v;
}

void BM_Resample48kBlock(benchmark::State& state) {
  auto r = tivok::FrameResampler::create(48000, 480).value();
  auto block = tone(2400, 48000);
  size_t frames = 0;
  // The same resampler takes each block, so its construction is not timed and anything it holds
  // back carries over to the next push.
  for (auto _ : state) r.push(block, [&](std::span<const float>) { ++frames; });
  benchmark::DoNotOptimize(frames);
  // Counts input samples: the reported rate divided by 48000 is the speed relative to real time.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_Resample48kBlock);

void BM_LevelMeter48k(benchmark::State& state) {
  tivok::AudioVisualiser v(48000);
  // 2048 samples at 48 kHz are about 43 ms of audio.
  auto block = tone(2048, 48000);
  for (auto _ : state) benchmark::DoNotOptimize(v.feed(block));
}
BENCHMARK(BM_LevelMeter48k);

void BM_SileroFrame(benchmark::State& state) {
  auto vad = tivok::SileroVad::create(TIVOK_VAD_MODEL);
  if (!vad.ok()) {
    // A model that fails to load skips this benchmark with its error; the others still run.
    state.SkipWithError(vad.error().c_str());
    return;
  }
  auto frame = tone(480, 16000);
  for (auto _ : state) benchmark::DoNotOptimize((*vad)->probability(frame));
}
BENCHMARK(BM_SileroFrame);

}  // namespace

BENCHMARK_MAIN();
