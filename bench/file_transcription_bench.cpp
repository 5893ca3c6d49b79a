// File transcription of 10 minutes of audio (a 44.1 kHz stereo WAV made with sox) with Whisper at
// whisper-tiny's geometry (random weights): decoding, cutting and every piece through the
// transcription manager. Counters: "rtf" (wall time over audio time), "pieces" and "peak_rss_mb"
// (the process's peak resident memory after the run). BM_DecodeOneHour decodes a one-hour MP3 to
// 16 kHz mono and reports "peak_rss_mb" against "audio_mb", the size of the samples themselves;
// run it alone (--benchmark_filter=DecodeOneHour) for a clean peak. BM_DecodeHourOfUnknownLength
// does the same for a FLAC stream whose header states no length, so the samples grow as decoded.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>

#include "pipeline_fixture.h"
#include "support/process.h"
#include "tivok/files/transcribe_file.h"
#include "whisper/tiny_whisper.h"

namespace {

constexpr double kAudioSecs = 600;

void BM_TranscribeTenMinuteFile(benchmark::State& state) {
  tivok::test::TempDir settings_dir;
  fw::App app;
  app.manage(std::make_shared<tivok::SettingsBackend>(
      fw::KvStore::open(settings_dir.path / "settings_store.json").value(), platform::make_memory_credential_store()));
  tivok::testing::Pipeline pipeline(app);
  (void)tivok::settings_backend(&app).update([](tivok::AppSettings& s) { s.selected_model = "tiny"; });
  whisper_test::Geometry g{384, 6, 4, 4, 80, 1500, 448, 480000, 3000, false};
  std::filesystem::create_directories(pipeline.models_dir());
  std::filesystem::copy_file(whisper_test::write_model("file_bench_tiny.gguf", g, 11),
                             pipeline.models_dir() / "tiny.gguf", std::filesystem::copy_options::overwrite_existing);
  tivok::ModelInfo m;
  m.id = "tiny";
  m.name = "tiny";
  m.filename = "tiny.gguf";
  m.is_downloaded = true;
  pipeline.add(m);

  const std::string wav = (settings_dir.path / "ten_minutes.wav").string();
  // Noise swelling and fading three times a second, like speech with short pauses.
  const auto made = tivok::test::run_command("sox -n -r 44100 -c 2 -b 16 " + wav +
                                             " synth 600 pinknoise synth 600 sine amod 3 vol 0.5 2>&1");
  if (made.exit_code != 0) {
    state.SkipWithError(("sox: " + made.output).c_str());
    return;
  }
  size_t pieces = 0;
  double secs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = tivok::files::decode_to_samples(app, wav, std::nullopt);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    pieces = out->size();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["rtf"] = secs / static_cast<double>(state.iterations()) / kAudioSecs;
  state.counters["pieces"] = static_cast<double>(pieces);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_TranscribeTenMinuteFile)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Writes an hour of audio with `make` (a shell command writing `file`), then times decoding it.
void decode_hour(benchmark::State& state, const std::string& file, const std::string& make) {
  const auto made = tivok::test::run_command(make + " 2>&1");
  if (made.exit_code != 0) {
    state.SkipWithError(("sox/ffmpeg: " + made.output).c_str());
    return;
  }
  size_t samples = 0;
  for (auto _ : state) {
    auto out = tivok::files::decode_file(file);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    samples = out->size();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["audio_mb"] = static_cast<double>(samples * sizeof(float)) / (1024.0 * 1024.0);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_DecodeOneHour(benchmark::State& state) {
  tivok::test::TempDir dir;
  const std::string mp3 = (dir.path / "hour.mp3").string();
  decode_hour(state, mp3, "sox -n -r 44100 -c 1 -b 16 -t wav - synth 3600 pinknoise vol 0.3 | "
                          "ffmpeg -nostdin -loglevel error -y -i - -b:a 32k " + mp3);
}
BENCHMARK(BM_DecodeOneHour)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_DecodeHourOfUnknownLength(benchmark::State& state) {
  tivok::test::TempDir dir;
  const std::string flac = (dir.path / "hour.flac").string();
  // Written through a pipe, the encoder cannot go back to put the length into the header.
  decode_hour(state, flac, "ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=300:sample_rate=16000:"
                           "duration=3600 -c:a flac -f flac - > " + flac);
}
BENCHMARK(BM_DecodeHourOfUnknownLength)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
