// The interactive start of the real executable on two cores (taskset 0,1), on a private desktop
// (Xvfb, openbox, a D-Bus session): wall time until the main window is shown and a command
// answers, and the resident memory once the start has settled, with no model loaded; and, for a
// user whose onboarding is complete, the wall time from the launch until the stored shortcuts
// are armed, and whether a chord held 1 s after the launch dictates: the time from that press until
// the recording receives samples (a press before the chords are armed is lost). TIVOK_BENCH_EXE
// names another executable to start (an older build, for a paired run).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "startup/app_session.h"
#include "whisper/tiny_whisper.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using startup_test::eventually;
using startup_test::slurp;

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

std::string app_exe() {
  const char* other = std::getenv("TIVOK_BENCH_EXE");
  return other && *other ? other : TIVOK_APP_EXE;
}

bool answers(const startup_test::AppSession& app) {
  if (!nlohmann::json::parse(slurp(app.ipc_file()), nullptr, false).is_object()) return false;
  return app.invoke("get_app_settings")["status"] == 200;
}

void BM_InteractiveStartToWindowAndCommands(benchmark::State& state) {
  startup_test::Desktop desktop;
  if (!desktop.start()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  double rss = 0;
  for (auto _ : state) {
    startup_test::TempDir root;
    startup_test::AppSession app{desktop, root.path};
    const auto start = Clock::now();
    const bool up = app.launch("taskset", {"-c", "0,1", app_exe()}, {{"TIVOK_FAKE_AUDIO", "1"}}) &&
                    eventually([&] { return app.logged("Main window shown") && answers(app); });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (up) {
      state.PauseTiming();
      eventually([&] { return app.logged("compute device(s)"); });
      std::this_thread::sleep_for(std::chrono::seconds(2));  // idle after the start
      rss = static_cast<double>(rss_kib(app.app)) * 1024.0;
      state.ResumeTiming();
      app.stop();
    } else {
      app.stop(SIGKILL);
      state.SkipWithError("the application did not come up");
      return;
    }
  }
  state.counters["idle_rss_bytes"] = rss;
}
BENCHMARK(BM_InteractiveStartToWindowAndCommands)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);


void BM_LaunchToShortcutsArmed(benchmark::State& state) {
  startup_test::Desktop desktop;
  if (!desktop.start()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  for (auto _ : state) {
    startup_test::TempDir root;
    startup_test::AppSession app{desktop, root.path};
    app.write_settings({{"onboarding_completed", true}});
    const auto start = Clock::now();
    const bool armed = app.launch("taskset", {"-c", "0,1", app_exe()}, {{"TIVOK_FAKE_AUDIO", "1"}}) &&
                       eventually([&] { return app.logged("Shortcuts initialized successfully"); });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!armed) {
      app.stop(SIGKILL);
      state.SkipWithError("the shortcuts were not armed");
      return;
    }
    app.stop();
  }
}
BENCHMARK(BM_LaunchToShortcutsArmed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Polls the log every 10 ms for `text` until `end`: when it appeared, or nothing.
std::optional<Clock::time_point> when_logged(const startup_test::AppSession& app, const std::string& text,
                                             Clock::time_point end) {
  while (Clock::now() < end) {
    if (app.logged(text)) return Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ChordHeldOneSecondAfterLaunch(benchmark::State& state) {
  startup_test::Desktop desktop;
  if (!desktop.start()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  const std::string model = whisper_test::write_model("startup-bench-whisper-" + std::to_string(getpid()) + ".gguf");
  startup_test::TempDir sound;
  const std::string speech = (sound.path / "speech.wav").string();
  if (std::system(("sox -n -r 16000 -c 1 -b 16 '" + speech + "' synth 5 sine 300 gain -6").c_str()) != 0) {
    state.SkipWithError("sox could not write the microphone's sound");
    return;
  }
  std::vector<double> armed_ms, press_to_recording_ms;
  int dictated = 0, armed_in_time = 0, runs = 0;
  for (auto _ : state) {
    startup_test::TempDir root;
    startup_test::AppSession app{desktop, root.path};
    app.write_settings({{"onboarding_completed", true},
                        {"selected_model", "tiny-whisper"},
                        {"hold_threshold_ms", 0},
                        {"vad_enabled", false}});
    std::error_code ec;
    fs::create_directories(app.data() / "models", ec);
    fs::copy_file(model, app.data() / "models" / "tiny-whisper.gguf", fs::copy_options::overwrite_existing, ec);
    const auto start = Clock::now();
    if (!app.launch("taskset", {"-c", "0,1", app_exe()}, {{"TIVOK_FAKE_AUDIO", speech}})) {
      state.SkipWithError("the application did not start");
      return;
    }
    const auto at_one_second = start + std::chrono::seconds(1);
    if (auto armed = when_logged(app, "Shortcuts initialized successfully", at_one_second)) {
      armed_ms.push_back(std::chrono::duration<double, std::milli>(*armed - start).count());
      ++armed_in_time;
    }
    std::this_thread::sleep_until(at_one_second);
    const auto press = Clock::now();
    desktop.sh("xdotool keydown ctrl keydown alt keydown space");
    const auto recording = when_logged(app, "recording is ready", press + std::chrono::seconds(20));
    desktop.sh("xdotool keyup space keyup alt keyup ctrl");
    ++runs;
    if (recording) {
      ++dictated;
      press_to_recording_ms.push_back(std::chrono::duration<double, std::milli>(*recording - press).count());
    }
    state.SetIterationTime(std::chrono::duration<double>((recording ? *recording : Clock::now()) - start).count());
    app.stop(SIGKILL);  // not the dictation's end: the random model decodes for long
  }
  fs::remove(model);
  state.counters["armed_within_1s_of_runs"] = runs ? static_cast<double>(armed_in_time) / runs : 0;
  state.counters["launch_to_armed_ms"] = median(armed_ms);  // of the runs armed within 1 s
  state.counters["press_to_recording_ms"] = median(press_to_recording_ms);
  state.counters["dictated_of_runs"] = runs ? static_cast<double>(dictated) / runs : 0;
}
BENCHMARK(BM_ChordHeldOneSecondAfterLaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
