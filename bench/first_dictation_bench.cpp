// The first dictation after a start: each run is a fresh process (forked) whose recording manager
// uses the Silero detector, so that ONNX Runtime and the detector's model are not loaded yet. With
// `preload_at_start` the start-up asks for the detector (ensure_vad on a thread of its own, as the
// application's start does); without it only the press does (as the dictation start does). The key
// is pressed `press_after_ms` after the start and held for 3 s on a fake 48 kHz microphone in real
// time.
// Reports, as medians over the runs, the time from the press to the first processed buffer and
// how much of the held time the recording lacks (held minus recorded, device-rate samples).
//   taskset -c 0,1 build/bench/first_dictation_bench
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "fw/app.h"
#include "fw/kv_store.h"
#include "managers/audio/recording_manager.h"
#include "platform/credentials.h"
#include "platform/fake_audio.h"
#include "settings/store.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Figures {
  double press_to_first_ms = -1;
  double held_ms = 0;
  double recorded_ms = 0;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One first dictation in this (fresh) process.
Figures first_dictation(std::chrono::milliseconds press_after, bool preload_at_start) {
  tivok::test::TempDir dir;
  fw::App app;
  app.manage(std::make_shared<tivok::SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                                      platform::make_memory_credential_store()));
  (void)tivok::settings_backend(&app).update([](tivok::AppSettings& s) {
    s.vad_backend = tivok::VadBackend::Silero;
    s.vad_enabled = true;
    s.always_on_microphone = false;
    s.lazy_stream_close = false;
  });
  auto host = std::make_shared<platform::audio::FakeHost>();
  std::vector<float> voice(48000 * 20);
  for (size_t i = 0; i < voice.size(); ++i)
    voice[i] = 0.3f * std::sin(static_cast<float>(i) * 0.03f) * (0.6f + 0.4f * std::sin(static_cast<float>(i) * 1e-4f));
  host->set_default_input(host->add_device(platform::audio::FakeDevice{
      .name = "Bench mic", .default_config = {1, 48000, {}, platform::audio::SampleFormat::F32},
      .source = std::move(voice), .block_frames = 480, .speed = 1.0}));
  platform::audio::set_host(host);
  tivok::AudioManagerOptions o;
  o.recorder_env.resource_dir = TIVOK_SOURCE_DIR;  // holds the Silero model
  o.pactl = "/bin/true";
  o.lid_dir = dir.path / "lid";
  auto audio = tivok::AudioRecordingManager::create(app, std::move(o));

  const auto started = Clock::now();
  std::thread preload;
  if (preload_at_start) preload = std::thread([audio] { (void)audio->ensure_vad(); });
  std::this_thread::sleep_until(started + press_after);

  Figures f;
  const auto press = Clock::now();
  if (!preload_at_start) preload = std::thread([audio] { (void)audio->ensure_vad(); });
  auto recording = audio->try_start_recording("transcribe", tivok::VadMode::Normal);
  if (recording && recording->ready->recv()) f.press_to_first_ms = ms(Clock::now() - press);
  std::this_thread::sleep_until(press + 3s);
  const auto release = Clock::now();
  auto samples = audio->stop_recording("transcribe", audio->cancel_generation.load());
  f.held_ms = ms(release - press);
  if (auto stats = audio->capture_stats(); stats && stats->sample_rate)
    f.recorded_ms = 1000.0 * static_cast<double>(stats->sample_count) / stats->sample_rate;
  preload.join();
  audio->stop_microphone_stream();
  audio.reset();
  platform::audio::set_host(nullptr);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_FirstDictationAfterStart(benchmark::State& state) {
  const auto press_after = std::chrono::milliseconds(state.range(0));
  const bool preload_at_start = state.range(1) == 1;
  std::vector<double> press, missing;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      const Figures f = first_dictation(press_after, preload_at_start);
      (void)!write(fds[1], &f, sizeof f);
      _exit(0);
    }
    close(fds[1]);
    Figures f;
    const bool got = read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!got || f.press_to_first_ms < 0) {
      state.SkipWithError("the recording did not start");
      return;
    }
    state.SetIterationTime(f.press_to_first_ms / 1000.0);
    press.push_back(f.press_to_first_ms);
    missing.push_back(f.held_ms - f.recorded_ms);
  }
  state.counters["press_to_first_buffer_ms"] = median(press);
  state.counters["held_minus_recorded_ms"] = median(missing);
}
BENCHMARK(BM_FirstDictationAfterStart)
    ->ArgNames({"press_after_ms", "preload_at_start"})
    ->Args({0, 1})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
