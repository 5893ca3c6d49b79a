// Moonshine at moonshine-tiny's geometry (random weights, 6+6 layers, 288 wide, 8 heads, the
// 127/7/3 stem) on 5 s of audio, with 1, 2 and 4 threads. The end token never wins, so every run
// decodes the same 193 tokens (the run reports the truncation): BM_MoonshineRun is one whole run (stem, encoder, decode),
// BM_MoonshineBatch three such utterances through one batched call. The counter "rtf" is compute
// time over audio time.
#include <benchmark/benchmark.h>

#include <cmath>

#include "moonshine/tiny_moonshine.h"

namespace {

constexpr int kSamples = 5 * 16000;

struct Fixture {
  vocrin_model* model = nullptr;
  std::vector<float> pcm = moonshine_test::chirp(kSamples);
  Fixture() {
    moonshine_test::Geometry g;
    g.d = 288;
    g.heads = 8;
    g.enc_layers = 6;
    g.dec_layers = 6;
    g.enc_ffn = 1152;
    g.dec_ffn = 1152;
    g.mid_channels = 576;
    g.kernels[0] = 127, g.kernels[1] = 7, g.kernels[2] = 3;
    g.strides[0] = 64, g.strides[1] = 3, g.strides[2] = 2;
    g.max_pos = 194;
    g.ending = moonshine_test::Ending::never;
    const std::string path = moonshine_test::write_model("bench_moonshine_tiny.gguf", g, 11);
    vocrin_model_load_params lp;
    vocrin_model_load_params_init(&lp);
    lp.backend = VOCRIN_BACKEND_CPU;
    vocrin_model_load_file(path.c_str(), &lp, &model);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

vocrin_session* open_session(int threads) {
  if (fixture().model == nullptr) return nullptr;
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = threads;
  vocrin_session* s = nullptr;
  vocrin_session_init(fixture().model, &sp, &s);
  return s;
}

void BM_MoonshineRun(benchmark::State& state) {
  vocrin_session* session = open_session(int(state.range(0)));
  if (session == nullptr) {
    state.SkipWithError("load");
    return;
  }
  const std::vector<float>& pcm = fixture().pcm;
  for (auto _ : state)
    {
      const vocrin_status st = vocrin_run(session, pcm.data(), kSamples, nullptr);
      if (st != VOCRIN_STATUS_OK && st != VOCRIN_STATUS_OUTPUT_TRUNCATED) state.SkipWithError("run");
    }
  state.counters["rtf"] = benchmark::Counter(5.0, benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
  vocrin_session_free(session);
}

void BM_MoonshineBatch(benchmark::State& state) {
  vocrin_session* session = open_session(int(state.range(0)));
  if (session == nullptr) {
    state.SkipWithError("load");
    return;
  }
  const std::vector<float>& pcm = fixture().pcm;
  const float* items[3] = {pcm.data(), pcm.data(), pcm.data()};
  const int32_t sizes[3] = {kSamples, kSamples * 3 / 4, kSamples / 2};
  for (auto _ : state)
    if (fixture().model->ops->run_batch(session, items, sizes, 3, nullptr) != 0) state.SkipWithError("run_batch");
  state.counters["rtf"] = benchmark::Counter(11.25, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
  vocrin_session_free(session);
}

BENCHMARK(BM_MoonshineRun)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MoonshineBatch)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
