// load_settings runs at the start of every operation: its cost with a warm store and key cache;
// and the cost of one acknowledged settings change.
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

// An acknowledged change: load, change, save, answered once the file is synced and renamed.
static void BM_UpdateSettingsDurable(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("tivok-bench-update-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto store = fw::KvStore::open(dir / "settings_store.json").value();
    tivok::SettingsBackend backend(store, platform::make_memory_credential_store());
    backend.load();
    bool on = false;
    for (auto _ : state) {
      on = !on;
      auto r = backend.update([&](tivok::AppSettings& s) { s.screen_context = on; });
      if (!r) state.SkipWithError(r.error().c_str());
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UpdateSettingsDurable)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
