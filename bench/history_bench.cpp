// The history with 100,000 entries: one save (row, clean-up and event) and one page of 30 entries
// as the history view asks for it, each timed per call (median and p99 as counters), and the size
// of the database per entry.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include "managers/history/history_manager.h"
#include "managers/history/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
constexpr int64_t kRows = 100000;

// Builds a throwaway history on disk, filled with kRows rows, before any timing starts. The
// directory is named after the process id, so fixtures in one process share a path and must not be
// alive at the same time.
struct Fixture {
  fs::path dir;
  std::shared_ptr<tivok::HistoryManager> history;
  Fixture(tivok::HistoryRetention retention, bool rows_saved) {
    dir = fs::temp_directory_path() / ("tivok-history-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // The lambda holds its own copy of the retention, so it stays valid after the constructor's
    // parameter is gone.
    history = tivok::HistoryManager::create(dir, {}, [retention] { return retention; }).value();
    // Opened only after create(), because the insert below needs the transcription_history table
    // and nothing here creates it.
    auto db = tivok::sql::Db::open(history->database_path()).value();
    (void)db.exec("BEGIN;");
    auto st = db.prepare(
                    "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
                    "post_processed_text, post_process_requested) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0);")
                  .value();
    // All rows go in under the one transaction begun above; otherwise SQLite would commit each
    // insert on its own and the setup would be far slower.
    for (int64_t i = 1; i <= kRows; ++i) {
      const std::string text = "so I was thinking we could move the meeting to Thursday afternoon and invite the "
                               "whole team, entry " + std::to_string(i);
      st.bind(1, "kelvo-" + std::to_string(1700000000 + i) + ".wav").bind(2, 1700000000 + i);
      st.bind(3, int64_t{rows_saved ? 1 : 0}).bind(4, tivok::recording_title(1700000000 + i)).bind(5, text);
      // Odd rows carry a post-processed text and even rows have none, so the table holds both
      // kinds.
      if (i % 2) {
        st.bind(6, std::string("So I was thinking we could move the meeting to Thursday afternoon and invite the whole team."));
      } else {
        st.bind(6, std::nullopt);
      }
      (void)st.step();
      // SQLite refuses new bindings on a statement that has been stepped but not reset.
      st.reset();
    }
    (void)db.exec("COMMIT;");
  }
  ~Fixture() { fs::remove_all(dir); }
};

// Sorts the caller's samples in place. With 300 samples the median is the one at index 150 and the
// p99 the one at index 297; no samples means no counters.
void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

template <class F>
double timed_us(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// arg 0: retention never, 100,000 unsaved rows; arg 1: the default limit of 200 over 100,000 kept rows.
void BM_SaveEntry(benchmark::State& state) {
  const bool limited = state.range(0) == 1;
  Fixture f(limited ? tivok::HistoryRetention{200, tivok::RecordingRetentionPeriod::PreserveLimit}
                    : tivok::HistoryRetention{200, tivok::RecordingRetentionPeriod::Never},
            limited);
  std::vector<double> us;
  int64_t n = 0;
  for (auto _ : state) {
    // The counter n gives each save a new file name, and the string building is part of the
    // measured time.
    us.push_back(timed_us([&] {
      auto e = f.history->save_transcription("kelvo-" + std::to_string(++n) + ".wav", "a new dictation", false,
                                             std::nullopt, std::nullopt);
      if (!e) state.SkipWithError(e.error().c_str());
    }));
  }
  report(state, us);
  state.counters["bytes_per_entry"] =
      static_cast<double>(fs::file_size(f.history->database_path())) / static_cast<double>(kRows + n);
}
// The fixed iteration count limits the growth to 300 rows on top of 100,000, so late saves meet
// nearly the same table as early ones.
BENCHMARK(BM_SaveEntry)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(300);

// A page of 30 below a random cursor, as the history view scrolls.
void BM_ListPageOf30(benchmark::State& state) {
  Fixture f({200, tivok::RecordingRetentionPeriod::Never}, false);
  // The fixed seed repeats the same sequence of cursors in every run.
  std::mt19937 random(7);
  // The lowest cursor is 31, which still leaves ids 1 to 30 below it for a full page.
  std::uniform_int_distribution<int64_t> cursor(31, kRows);
  std::vector<double> us;
  for (auto _ : state) {
    us.push_back(timed_us([&] {
      auto page = f.history->get_history_entries(cursor(random), 30);
      if (!page || page->entries.size() != 30) state.SkipWithError("short page");
      benchmark::DoNotOptimize(page);
    }));
  }
  report(state, us);
}
BENCHMARK(BM_ListPageOf30)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
