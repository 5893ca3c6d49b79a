// Resident memory over model load/unload cycles: a Whisper model (tiny geometry with Whisper's
// 30 s window) is loaded, run once on 2 s of audio and unloaded 20 times through the transcription
// manager, the load and the run each on a fresh thread as in the application. Reports the resident
// memory before the first load, the most it grew to, and how far above the start every unload came
// back (the goal: within 10 MiB).
//   taskset -c 0,1 build/bench/model_memory_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "allocator_arenas.h"
#include "managers/transcription/pipeline_fixture.h"
#include "whisper/tiny_whisper.h"

namespace {

double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long kib = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> kib;
      break;
    }
    in.ignore(4096, '\n');
  }
  return static_cast<double>(kib) / 1024.0;
}

void BM_LoadUnloadCycles(benchmark::State& state) {
  tivok::test::TempDir dir;
  fw::App app;
  app.manage(std::make_shared<tivok::SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                                      platform::make_memory_credential_store()));
  tivok::testing::Pipeline pipeline(app);
  whisper_test::Geometry g;
  g.d = 384;
  g.heads = 6;
  g.enc_layers = g.dec_layers = 4;
  g.n_ctx = 96;
  g.n_samples = 480000;  // Whisper's 30 s window: full-size compute buffers
  g.frames = 3000;
  g.src_pos = 1500;
  std::filesystem::create_directories(pipeline.models_dir());
  const std::string written = whisper_test::write_model("memory-bench-" + std::to_string(getpid()) + ".gguf", g);
  std::filesystem::copy_file(written, pipeline.models_dir() / "tiny-whisper.gguf");
  std::filesystem::remove(written);
  tivok::ModelInfo m;
  m.id = "tiny-whisper";
  m.name = "Tiny Whisper";
  m.filename = "tiny-whisper.gguf";
  m.is_downloaded = true;
  pipeline.add(m);
  (void)tivok::settings_backend(&app).update([&](tivok::AppSettings& s) { s.selected_model = m.id; });

  std::vector<float> audio(32000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(static_cast<float>(i) * 0.07f);
  constexpr int kCycles = 20;
  double before = 0, worst = 0, last = 0, loaded = 0, first_unload = 0;
  for (auto _ : state) {
    before = rss_mib();
    worst = 0;
    for (int c = 0; c < kCycles; ++c) {
      // As in the application: the load on a thread of its own, the run on another.
      fw::Result<void> loaded_ok = fw::ok();
      std::thread([&] { loaded_ok = pipeline.transcription->load_model(m.id); }).join();
      if (!loaded_ok) {
        state.SkipWithError(loaded_ok.error().c_str());
        return;
      }
      std::thread([&] { (void)pipeline.transcription->transcribe(audio); }).join();
      loaded = std::max(loaded, rss_mib());
      pipeline.transcription->unload_model();
      last = rss_mib();
      worst = std::max(worst, last - before);
      if (c == 0) first_unload = last;
    }
  }
  state.counters["rss_before_mib"] = before;
  state.counters["rss_loaded_mib"] = loaded;
  state.counters["after_last_unload_mib"] = last - before;
  state.counters["worst_after_unload_mib"] = worst;
  state.counters["growth_after_first_cycle_mib"] = last - first_unload;
}
BENCHMARK(BM_LoadUnloadCycles)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The arenas as the application caps them at its start.
int main(int argc, char** argv) {
  tivok::cap_allocator_arenas();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
