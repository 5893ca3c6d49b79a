// The latency of a dictation as the user feels it, on the application's own pieces: from the key
// release to the pasted text for 5 s of audio (split into the recorder's stop, the WAV file, the
// model run, the clean-up and the paste), and from the key press to the first captured buffer
// with the microphone kept open and opened on demand. BM_RealExecutableAfterTheModel measures the
// same overhead as the real executable spends it: dictations by the held chord on a private
// desktop, pasted into a text field, split by the stages the executable logs. Run it on 2 cores:
//   taskset -c 0,1 build/bench/dictation_latency_bench
// The Whisper family pads every window, so its run dominates; the test family's run costs
// nothing, which leaves the pipeline's own share.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "audio_toolkit/audio/utils.h"
#include "clipboard.h"
#include "dictation/transcription_task.h"
#include "fw/clipboard.h"
#include "input/key_synth_handle.h"
#include "managers/audio/recording_manager.h"
#include "managers/transcription/pipeline_fixture.h"
#include "managers/transcription/transcript_cleanup.h"
#include "platform/fake_audio.h"
#include "platform/pasteboard.h"
#include "paste/x_session.h"
#include "startup/app_session.h"
#include "support/pulse.h"
#include "whisper/tiny_whisper.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tivok::AppSettings;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::vector<float> speechlike(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f) * (0.6f + 0.4f * std::sin(static_cast<float>(i) * 0.0004f));
  return v;
}

// One application with settings, a fake microphone, the recording and transcription managers
// and a paste engine typing into a fake key-synthesis engine.
struct Bench {
  // `pulse`: the real PortAudio host on a private PulseAudio daemon, in place of the fake host;
  // `live`: with something playing into its microphone sink.
  explicit Bench(bool always_on, double speed, bool pulse = false, bool live = false) {
    app.manage(std::make_shared<tivok::SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                                        platform::make_memory_credential_store()));
    (void)tivok::settings_backend(&app).update([&](AppSettings& s) {
      s.vad_backend = tivok::VadBackend::Earshot;
      s.vad_enabled = false;
      s.always_on_microphone = always_on;
      s.lazy_stream_close = false;
      s.paste_method = tivok::PasteMethod::Direct;
      s.paste_delay_ms = 0;
      s.paste_delay_after_ms = 0;
      s.reliable_paste = false;
      s.append_trailing_space = false;
      s.clipboard_handling = tivok::ClipboardHandling::DontModify;
      s.chinese_script = tivok::ChineseScript::AsTranscribed;
      s.custom_words.clear();
    });
    if (pulse) {
      std::filesystem::create_directories(dir.path / "pulse");
      pulse_ok = sound_server.start(dir.path / "pulse") && (!live || start_live_source());
      setenv("PULSE_SERVER", sound_server.server.c_str(), 1);
      platform::audio::set_host(nullptr);  // the PortAudio host, made on first use
    } else {
      platform::audio::set_host(host);
      host->set_default_input(host->add_device(platform::audio::FakeDevice{
          .name = "Bench mic", .source = speechlike(16000 * 600), .block_frames = 160, .speed = speed}));
    }
    tivok::AudioManagerOptions o;
    o.recorder_env.resource_dir = "/nonexistent";
    o.pactl = "/bin/true";
    o.lid_dir = dir.path / "lid";
    audio = tivok::AudioRecordingManager::create(app, std::move(o));
    app.manage(audio);
    app.manage(std::make_shared<fw::Clipboard>(std::make_shared<platform::FakePasteboard>()));
    (void)tivok::initialize_key_synthesis(app, []() -> fw::Result<std::unique_ptr<platform::KeySynth>> {
      return std::unique_ptr<platform::KeySynth>(std::make_unique<platform::FakeKeySynth>());
    });
  }
  // An idle null sink renders in 2 s blocks, so a stream opened on its monitor waits up to 2 s
  // for its first samples; a microphone delivers every period. Silence played into the sink with
  // a 10 ms latency keeps it rendering like one.
  bool start_live_source() {
    player = fork();
    if (player == 0) {
      setenv("PULSE_SERVER", sound_server.server.c_str(), 1);
      execlp("pacat", "pacat", "--playback", "--raw", "--latency-msec=10", "-d", tivok::test::PulseServer::kMicrophone,
             "/dev/zero", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 600; ++i) {
      if (!sound_server.pactl("list short sink-inputs").output.empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  ~Bench() {
    if (player > 0) {
      kill(player, SIGTERM);
      waitpid(player, nullptr, 0);
    }
    audio->cancel_recording();
    audio->stop_microphone_stream();
    audio.reset();
    platform::audio::set_host(nullptr);
    fw::KvStore::flush_all();
  }
  // A model of the family in the models folder, loaded.
  fw::Result<void> load(bool whisper) {
    pipeline = std::make_unique<tivok::testing::Pipeline>(app);
    const std::string id = whisper ? "tiny-whisper" : "family";
    if (whisper) {
      std::filesystem::create_directories(pipeline->models_dir());
      const std::string written = whisper_test::write_model("bench-whisper-" + std::to_string(getpid()) + ".gguf");
      std::filesystem::copy_file(written, pipeline->models_dir() / "tiny-whisper.gguf");
      std::filesystem::remove(written);
      tivok::ModelInfo m;
      m.id = id;
      m.name = "Tiny Whisper";
      m.filename = "tiny-whisper.gguf";
      m.is_downloaded = true;
      pipeline->add(m);
    } else {
      pipeline->write_model(id);
      vocrin_test::script().run_text = "Please write this sentence into the terminal window.";
    }
    (void)tivok::settings_backend(&app).update([&](AppSettings& s) { s.selected_model = id; });
    return pipeline->transcription->load_model(id);
  }

  tivok::test::TempDir dir;
  tivok::test::PulseServer sound_server;
  bool pulse_ok = true;
  pid_t player = -1;
  fw::App app;
  std::shared_ptr<platform::audio::FakeHost> host = std::make_shared<platform::audio::FakeHost>();
  std::shared_ptr<tivok::AudioRecordingManager> audio;
  std::unique_ptr<tivok::testing::Pipeline> pipeline;
};

// Key release to pasted text, in the transcription task's order: the WAV file is written while
// the model runs.
void BM_ReleaseToText(benchmark::State& state) {
  const bool whisper = state.range(0) == 1;
  Bench b(false, 50.0);  // 5 s of audio arrive in 100 ms
  if (auto r = b.load(whisper); !r) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  double stop = 0, wav = 0, run = 0, cleanup = 0, paste = 0;
  const AppSettings settings = tivok::load_settings(b.app);
  for (auto _ : state) {
    state.PauseTiming();
    auto started = b.audio->try_start_recording("transcribe", tivok::VadMode::Off);
    if (!started || !started->ready->recv()) {
      state.SkipWithError("no recording");
      return;
    }
    std::this_thread::sleep_for(100ms);  // 5 s of audio at fifty times real time
    state.ResumeTiming();

    const auto t0 = Clock::now();
    auto samples = b.audio->stop_recording("transcribe", b.audio->cancel_generation.load());
    const auto t1 = Clock::now();
    if (!samples || samples->empty()) {
      state.SkipWithError("no samples");
      return;
    }
    samples->resize(16000 * 5, 0.0f);
    const std::string path = (b.dir.path / "kelvo-bench.wav").string();
    auto wav_job = std::async(std::launch::async, [&path, copy = *samples] {
      const auto w0 = Clock::now();
      auto r = tivok::save_wav_file(path, copy);
      if (r) r = tivok::verify_wav_file(path, copy.size());
      return std::make_pair(r.ok(), Clock::now() - w0);
    });
    auto text = b.pipeline->transcription->transcribe(std::move(*samples));
    const auto t2 = Clock::now();
    auto [wav_ok, wav_took] = wav_job.get();
    const auto t3 = Clock::now();
    if (!text || !wav_ok) {
      state.SkipWithError(text ? "WAV failed" : text.error().c_str());
      return;
    }
    // The clean-up runs inside the transcription; timed again on its own for the split.
    const auto c0 = Clock::now();
    benchmark::DoNotOptimize(tivok::clean_transcript(*text, settings, false, tivok::LanguageSource::unknown(), {}));
    const auto c1 = Clock::now();
    const auto p0 = Clock::now();
    if (!text->empty()) (void)tivok::paste_text(*text, b.app);
    const auto t4 = Clock::now();
    state.SetIterationTime(ms((t1 - t0) + (t3 - t1) + (t4 - p0)) / 1000.0);
    stop += ms(t1 - t0);
    wav += ms(wav_took);
    run += ms(t2 - t1);
    cleanup += ms(c1 - c0);
    paste += ms(t4 - p0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["stop_ms"] = stop / n;
  state.counters["wav_ms"] = wav / n;
  state.counters["run_ms"] = run / n;
  state.counters["cleanup_ms"] = cleanup / n;
  state.counters["paste_ms"] = paste / n;
}
BENCHMARK(BM_ReleaseToText)->ArgName("whisper")->Arg(1)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Key press to the first captured buffer, from the fake microphone (10 ms blocks) and from the
// monitor of a PulseAudio sink through PortAudio and ALSA's pulse plugin: source 1 an idle sink
// (the test stack's quirk, see start_live_source), 2 a sink kept rendering.
void BM_PressToFirstBuffer(benchmark::State& state) {
  const bool always_on = state.range(0) == 1;
  Bench b(always_on, 1.0, state.range(1) >= 1, state.range(1) == 2);
  if (!b.pulse_ok) {
    state.SkipWithError("pulseaudio did not start");
    return;
  }
  // One untimed recording first: the always-on stream has long been running when a dictation
  // starts, and the application has used the sound system since start-up (its device listing).
  {
    auto warm = b.audio->try_start_recording("transcribe", tivok::VadMode::Off);
    if (!warm || !warm->ready->recv()) {
      state.SkipWithError("no first buffer");
      return;
    }
    (void)b.audio->stop_recording("transcribe", b.audio->cancel_generation.load());
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto started = b.audio->try_start_recording("transcribe", tivok::VadMode::Off);
    if (!started || !started->ready->recv()) {
      state.SkipWithError("no first buffer");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    state.PauseTiming();
    (void)b.audio->stop_recording("transcribe", b.audio->cancel_generation.load());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PressToFirstBuffer)
    ->ArgNames({"always_on", "source"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 2})
    ->Args({0, 2})
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);


// Key release to pasted text in the real executable, less the model run: the held default chord
// (push-to-talk) on a private desktop, the text pasted into the GTK paste target with the default
// paste settings. `arrival` is the key release to the text reported by the target, less the
// model's run; the stages are read from the executable's own "Dictation stages" log line (the
// history write comes after the paste): the mean of each, and the median, p99 and worst of the
// arrival, the overhead and the history write.
// TIVOK_BENCH_DICTATIONS sets the count (5; 200 for the tail), TIVOK_BENCH_SPEAK_MS the hold
// (1500), TIVOK_BENCH_EXE another build of the executable (for a paired run).
void BM_RealExecutableAfterTheModel(benchmark::State& state) {
  startup_test::Desktop desktop;
  if (!desktop.start()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  startup_test::TempDir root;
  startup_test::AppSession run{desktop, root.path};
  if (!run.add_model(whisper_test::write_model("real-path-" + std::to_string(getpid()) + ".gguf"), "tiny-whisper.gguf")) {
    state.SkipWithError("no model");
    return;
  }
  run.write_settings({{"selected_model", "tiny-whisper"},
                      {"onboarding_completed", true},
                      {"hold_threshold_ms", 0},
                      {"vad_enabled", false},
                      {"start_hidden", true},
                      {"show_tray_icon", true}});
  const std::string speech = (root.path / "speech.wav").string();
  if (desktop.sh("sox -n -r 16000 -c 1 -b 16 '" + speech + "' synth 3 sine 300 gain -6").first != 0) {
    state.SkipWithError("sox failed");
    return;
  }
  tivok::testing::PasteTarget target;
  if (!target.start(TIVOK_PASTE_TARGET_EXE, desktop.display) || !target.wait_line("focused")) {
    state.SkipWithError("the paste target did not start");
    return;
  }
  const char* other_exe = std::getenv("TIVOK_BENCH_EXE");
  const char* speak_env = std::getenv("TIVOK_BENCH_SPEAK_MS");
  const auto speak = std::chrono::milliseconds(speak_env ? std::atoi(speak_env) : 1500);
  if (!run.launch(other_exe ? other_exe : TIVOK_APP_EXE, {"--debug"}, {{"TIVOK_FAKE_AUDIO", speech}}) ||
      !startup_test::eventually([&] { return run.logged("Shortcuts initialized successfully"); })) {
    state.SkipWithError("the application did not arm its shortcuts");
    return;
  }
  const std::string line_start = "Dictation stages after the release: ";
  std::map<std::string, double> sums;
  std::map<std::string, std::vector<double>> tails;
  size_t done = 0;
  for (auto _ : state) {
    state.PauseTiming();
    target.send("clear");
    if (!target.wait_line("cleared")) {
      state.SkipWithError("the paste target ended");
      return;
    }
    const size_t before = run.count_logged(line_start);
    const size_t ready = run.count_logged("Microphone is receiving samples");
    desktop.sh("xdotool keydown ctrl keydown alt keydown space");
    // The log is cut back when it grows large: a count that changes, not one that grows.
    const bool recording = startup_test::eventually([&] { return run.count_logged("Microphone is receiving samples") != ready; });
    std::this_thread::sleep_for(speak);  // speaking
    // Taken before the command starts: the arrival includes xdotool's start-up, never less.
    const auto released = Clock::now();
    desktop.sh("xdotool keyup space keyup alt keyup ctrl");
    // The text's arrival in the entry, as the target reports it.
    std::optional<Clock::time_point> arrived;
    while (auto line = target.next_line(std::chrono::seconds(450))) {
      if (line->rfind("text ", 0) == 0 && *line != "text \"\"") {
        arrived = Clock::now();
        break;
      }
    }
    if (!recording || !arrived ||
        !startup_test::eventually([&] { return run.count_logged(line_start) != before && run.logged(line_start); },
                                  std::chrono::seconds(450))) {
      state.SkipWithError("no dictation was pasted");
      return;
    }
    const std::string log = startup_test::slurp(run.log_file());
    const size_t at = log.rfind(line_start) + line_start.size();
    std::istringstream fields(log.substr(at, log.find('\n', at) - at));
    std::map<std::string, double> stages;
    for (std::string f; fields >> f;)
      if (auto eq = f.find('='); eq != std::string::npos) stages[f.substr(0, eq)] = std::stod(f.substr(eq + 1));
    // Release to text in the entry, less the model's run.
    stages["arrival"] = ms(*arrived - released) - stages["model"];
    // What the arrival would be with the history and statistics written before the paste.
    stages["arrival_after_writes"] = stages["arrival"] + stages["history"] + stages["statistics"];
    state.SetIterationTime(stages["arrival"] / 1000.0);
    for (const auto& [name, v] : stages) sums[name] += v;
    for (const char* name : {"arrival", "arrival_after_writes", "overhead", "history"})
      tails[name].push_back(stages[name]);
    ++done;
    state.ResumeTiming();
  }
  for (const auto& [name, v] : sums) state.counters[name + "_ms"] = v / static_cast<double>(done);
  for (auto& [name, v] : tails) {
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    state.counters[name + "_p50_ms"] = v[v.size() / 2];
    state.counters[name + "_p99_ms"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    state.counters[name + "_max_ms"] = v.back();
  }
  run.stop();
}
BENCHMARK(BM_RealExecutableAfterTheModel)
    ->Iterations(std::getenv("TIVOK_BENCH_DICTATIONS") ? std::atoi(std::getenv("TIVOK_BENCH_DICTATIONS")) : 5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
