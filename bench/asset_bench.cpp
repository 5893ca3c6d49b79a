// The embedded interface: lookup and decoding from the table, and the table's size.
#include <benchmark/benchmark.h>

#include <string>

#include "fw/assets.h"
#include "gen/assets.h"

namespace {

// One iteration looks up each key in the table once, so this times hits only, and the time per
// iteration grows with the table. The item rate is lookups per second.
void BM_FindEveryKey(benchmark::State& state) {
  const fw::AssetTable table = tivok_embedded_assets();
  for (auto _ : state)
    for (const auto& slot : table.slots) benchmark::DoNotOptimize(fw::find_asset(table, std::string_view(slot.key, slot.key_len)));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(table.slots.size()));
}
BENCHMARK(BM_FindEveryKey);

void BM_ServeMainPageAndScripts(benchmark::State& state) {
  const fw::AssetTable table = tivok_embedded_assets();
  size_t stored = 0, decoded = 0;
  // Sums both sizes over the whole table before timing starts, so this decoding is not measured.
  // Fonts and overlay entries count here although the timed loop skips them.
  for (const auto& slot : table.slots) {
    stored += slot.value_len;
    decoded += fw::decode_asset(slot)->size();
  }
  size_t bytes = 0;
  for (auto _ : state) {
    // What the main window fetches before its first paint: the page, its scripts and styles.
    for (const auto& slot : table.slots) {
      std::string_view key(slot.key, slot.key_len);
      if (key.ends_with(".woff2") || key.ends_with(".woff") || key.starts_with("/src/overlay") ||
          key.starts_with("/assets/overlay-"))
        continue;
      auto r = fw::serve_asset(table, key);
      // Accumulates over all iterations, because SetBytesProcessed expects the total for the run,
      // not the size of one pass.
      bytes += r.body.size();
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Plain values, not rates: they describe the table and do not depend on the number of
  // iterations.
  state.counters["entries"] = static_cast<double>(table.slots.size());
  state.counters["stored_bytes"] = static_cast<double>(stored);
  state.counters["decoded_bytes"] = static_cast<double>(decoded);
}
BENCHMARK(BM_ServeMainPageAndScripts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
