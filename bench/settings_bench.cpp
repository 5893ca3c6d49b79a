// load_settings runs at the start of every operation: its cost with a warm store and key cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "settings/store.h"

static void BM_LoadSettingsWarm(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("tivok-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto store = fw::KvStore::open(dir / "settings_store.json").value();
    tivok::SettingsBackend backend(store, platform::make_memory_credential_store());
    backend.load();  // first start: defaults written, keys cached
    for (auto _ : state) benchmark::DoNotOptimize(backend.load());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadSettingsWarm)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
