// The interactive start of the real executable on two cores (taskset 0,1), on a private desktop
// (Xvfb, openbox, a D-Bus session): wall time until the main window is shown and a command
// answers, and the resident memory once the start has settled, with no model loaded; and, for a
// user whose onboarding is complete, the wall time from the launch until the stored shortcuts
// are armed. TIVOK_BENCH_EXE names another executable to start (an older build, for a paired run).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "startup/app_session.h"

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

}  // namespace

BENCHMARK_MAIN();
