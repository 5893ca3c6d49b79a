// The whole process of `--transcribe-file` with a model of whisper-tiny's geometry (random weights):
// wall time per process, and the load and run times the job itself prints. Arguments: seconds of
// audio, busy processes beside the job (goal: 3 s of audio beside two take at most 1.5 times the
// time alone).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <fstream>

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

void BM_TranscribeFileProcess(benchmark::State& state) {
  static Setup setup;
  const fs::path& wav = state.range(0) == 3 ? setup.wav3 : setup.wav10;
  bench::BusyNeighbours busy(int(state.range(1)));
  double load = 0, run = 0;
  for (auto _ : state) {
    auto o = headless_test::run_exe(setup.root, {"--transcribe-file", wav.string(), "--model", "tiny-geometry",
                                                 "--json"});
    if (o.status != 0) {
      state.SkipWithError(("exit " + std::to_string(o.status) + ": " + o.err.substr(o.err.rfind("error:") == std::string::npos ? 0 : o.err.rfind("error:"))).c_str());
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

}  // namespace

BENCHMARK_MAIN();
