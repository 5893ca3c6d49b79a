// Whisper at whisper-tiny's geometry (random weights, 4+4 layers, 384 wide, 6 heads, 80 mels) on
// 30 s of audio: the encoder alone and a whole run (one greedy attempt), with 1, 2 and 4 threads.
// The counter "rtf" is compute time over audio time. BM_WhisperAbort stops a run from another thread
// while its encoder computes; "abort_ms" is the time from the request to the run's return (goal:
// below 200 ms). BM_WhisperEncoderDefaultThreads runs the encoder at the library's default thread
// count alone (0) and beside two busy processes (2); goal: at most 1.5 times the time alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "busy_neighbours.h"
#include "whisper/tiny_whisper.h"
#include "whisper/whisper.h"

namespace {

struct Fixture {
  vocrin_model* model = nullptr;
  std::vector<float> pcm;
  Fixture() {
    whisper_test::Geometry g{384, 6, 4, 4, 80, 1500, 448, 480000, 3000, false};
    const std::string path = whisper_test::write_model("bench_tiny.gguf", g, 11);
    vocrin_model_load_file(path.c_str(), nullptr, &model);
    pcm.resize(480000);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.2f * std::sin(0.05f * float(i)) * std::sin(0.0003f * float(i));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

vocrin_session* open_session(int threads) {
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = threads;
  vocrin_session* s = nullptr;
  vocrin_session_init(fixture().model, &sp, &s);
  return s;
}

void BM_WhisperEncoder(benchmark::State& state) {
  vocrin_session* session = open_session(int(state.range(0)));
  auto* s = static_cast<vocrin::whisper::WhisperSession*>(session);
  auto* m = static_cast<vocrin::whisper::WhisperModel*>(fixture().model);
  std::vector<float> features(80 * 3000, 0.1f);
  for (auto _ : state) {
    int T = 0;
    if (vocrin::whisper::encode_window(s, m, features.data(), 80, 3000, false, &T) != 0) state.SkipWithError("encode");
  }
  state.counters["rtf"] = benchmark::Counter(30.0, benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
  vocrin_session_free(session);
}

void BM_WhisperEncoderDefaultThreads(benchmark::State& state) {
  vocrin_session* session = open_session(0);
  auto* s = static_cast<vocrin::whisper::WhisperSession*>(session);
  auto* m = static_cast<vocrin::whisper::WhisperModel*>(fixture().model);
  std::vector<float> features(80 * 3000, 0.1f);
  int T = 0;
  vocrin::whisper::encode_window(s, m, features.data(), 80, 3000, false, &T);  // the first run packs the weights
  bench::BusyNeighbours busy(int(state.range(0)));
  for (auto _ : state)
    if (vocrin::whisper::encode_window(s, m, features.data(), 80, 3000, false, &T) != 0) state.SkipWithError("encode");
  state.counters["busy_processes"] = busy.count();
  state.counters["load_avg"] = bench::load_average();
  vocrin_session_free(session);
}

void BM_WhisperRun(benchmark::State& state) {
  vocrin_session* session = open_session(int(state.range(0)));
  vocrin_whisper_run_ext ext;
  vocrin_whisper_run_ext_init(&ext);
  ext.temperature_increment = 0.0f;
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  rp.extension = &ext;
  const std::vector<float>& pcm = fixture().pcm;
  for (auto _ : state)
    if (vocrin_run(session, pcm.data(), int32_t(pcm.size()), &rp) != 0) state.SkipWithError("run");
  state.counters["rtf"] = benchmark::Counter(30.0, benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
  vocrin_session_free(session);
}

struct AbortSwitch {
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  static int32_t ask(void* self) {
    auto* a = static_cast<AbortSwitch*>(self);
    a->asked.fetch_add(1, std::memory_order_relaxed);
    return a->stop.load(std::memory_order_acquire) ? 1 : 0;
  }
};

void BM_WhisperAbort(benchmark::State& state) {
  vocrin_session* session = open_session(4);
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  const std::vector<float>& pcm = fixture().pcm;
  double worst_ms = 0, total_ms = 0;
  for (auto _ : state) {
    AbortSwitch sw;
    vocrin_session_set_abort_callback(session, AbortSwitch::ask, &sw);
    std::atomic<bool> done{false};
    vocrin_status st = VOCRIN_STATUS_OK;
    std::thread run([&] {
      st = vocrin_run(session, pcm.data(), int32_t(pcm.size()), &rp);
      done.store(true, std::memory_order_release);
    });
    // The third question comes from inside the first encoder computation, the longest one.
    while (sw.asked.load() < 3 && !done.load()) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    sw.stop.store(true, std::memory_order_release);
    run.join();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (st != VOCRIN_STATUS_ABORTED) state.SkipWithError("the run was not aborted");
    worst_ms = std::max(worst_ms, ms);
    total_ms += ms;
  }
  state.counters["abort_ms"] = total_ms / double(state.iterations());
  state.counters["abort_worst_ms"] = worst_ms;
  vocrin_session_set_abort_callback(session, nullptr, nullptr);
  vocrin_session_free(session);
}

BENCHMARK(BM_WhisperEncoder)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperEncoderDefaultThreads)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperRun)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_WhisperAbort)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
