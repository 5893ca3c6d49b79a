// The whole process of `--transcribe-file` with a model of whisper-tiny's geometry (random weights):
// wall time per process, and the load and run times the job itself prints. Arguments: seconds of
// audio, busy processes beside the job (goal: 3 s of audio beside two take at most 1.5 times the
// time alone). BM_AloneThenBesideTwo takes the two in turn, so that both see the same machine.
// TIVOK_BENCH_EXE names another build of the executable to measure.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include "busy_neighbours.h"
#include "headless/run_exe.h"
#include "whisper/tiny_whisper.h"

namespace {

namespace fs = std::filesystem;

void put(std::ofstream& f, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xff));
}

void write_wav(const fs::path& path, size_t samples) {
  std::ofstream f(path, std::ios::binary);
  const uint32_t data = static_cast<uint32_t>(samples * 2);
  f.write("RIFF", 4), put(f, 36 + data, 4), f.write("WAVEfmt ", 8), put(f, 16, 4), put(f, 1, 2), put(f, 1, 2);
  put(f, 16000, 4), put(f, 32000, 4), put(f, 2, 2), put(f, 16, 2), f.write("data", 4), put(f, data, 4);
  for (size_t i = 0; i < samples; ++i)
    put(f, static_cast<uint16_t>(static_cast<int16_t>(6000 * std::sin(0.05 * i) * std::sin(0.0003 * i))), 2);
}

struct Setup {
  fs::path root, wav10, wav3;
  Setup() {
    char tmpl[] = "/tmp/tivok-headless-bench-XXXXXX";
    root = mkdtemp(tmpl);
    const fs::path models = root / "data" / "app.tivok.derizur" / "models";
    fs::create_directories(models);
    whisper_test::Geometry g{384, 6, 4, 4, 80, 1500, 448, 480000, 3000, false};
    const std::string path = whisper_test::write_model("headless_bench_tiny.gguf", g, 11);
    fs::copy_file(path, models / "tiny-geometry.gguf", fs::copy_options::overwrite_existing);
    wav10 = root / "ten-seconds.wav";
    write_wav(wav10, 160000);
    wav3 = root / "three-seconds.wav";
    write_wav(wav3, 48000);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

headless_test::Outcome run_job(const fs::path& root, const fs::path& wav) {
  const char* other = std::getenv("TIVOK_BENCH_EXE");
  const std::vector<std::string> args{"--transcribe-file", wav.string(), "--model", "tiny-geometry", "--json"};
  if (other == nullptr || *other == '\0') return headless_test::run_exe(root, args);
  tivok::test::Child child(other, args, headless_test::exe_options(root));
  if (!child.started()) return {};
  child.read_all();
  const int status = child.wait();
  return {status, std::move(child.out), std::move(child.err)};
}

std::string failure(const headless_test::Outcome& o) {
  const size_t at = o.err.rfind("error:");
  return "exit " + std::to_string(o.status) + ": " + o.err.substr(at == std::string::npos ? 0 : at);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void BM_TranscribeFileProcess(benchmark::State& state) {
  static Setup setup;
  const fs::path& wav = state.range(0) == 3 ? setup.wav3 : setup.wav10;
  bench::BusyNeighbours busy(int(state.range(1)));
  double load = 0, run = 0;
  for (auto _ : state) {
    auto o = run_job(setup.root, wav);
    if (o.status != 0) {
      state.SkipWithError(failure(o).c_str());
      return;
    }
    auto j = nlohmann::json::parse(o.out);
    load += j["load_ms"].get<double>();
    run += j["best_ms"].get<double>();
  }
  state.counters["load_ms"] = benchmark::Counter(load, benchmark::Counter::kAvgIterations);
  state.counters["run_ms"] = benchmark::Counter(run, benchmark::Counter::kAvgIterations);
  state.counters["busy_processes"] = busy.count();
  state.counters["load_avg"] = bench::load_average();
}
BENCHMARK(BM_TranscribeFileProcess)->Args({10, 0})->Args({3, 0})->Args({3, 2})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 3 s of audio alone and beside two busy processes in turn: medians of the process wall times and
// their ratio (goal: at most 1.5).
void BM_AloneThenBesideTwo(benchmark::State& state) {
  static Setup setup;
  std::vector<double> alone, beside;
  auto timed = [&](std::vector<double>& into) {
    const auto start = std::chrono::steady_clock::now();
    auto o = run_job(setup.root, setup.wav3);
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (o.status != 0) state.SkipWithError(failure(o).c_str());
    return o.status == 0;
  };
  double load_before = 0;
  for (auto _ : state) {
    load_before += bench::load_average();
    if (!timed(alone)) return;
    bench::BusyNeighbours busy(2);
    if (!timed(beside)) return;
  }
  state.counters["alone_ms"] = median(alone);
  state.counters["beside_two_ms"] = median(beside);
  state.counters["ratio"] = median(alone) > 0 ? median(beside) / median(alone) : 0;
  state.counters["load_avg"] = benchmark::Counter(load_before, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AloneThenBesideTwo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
