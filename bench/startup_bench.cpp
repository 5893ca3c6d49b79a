// The interactive start of the real executable on two cores (taskset 0,1), on a private desktop
// (Xvfb, openbox, a D-Bus session): wall time until the main window is shown and a command
// answers, and the resident memory once the start has settled, with no model loaded.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "startup/desktop_session.h"
#include "startup/temp_dir.h"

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

bool answers(const fs::path& ipc_file) {
  auto ipc = nlohmann::json::parse(slurp(ipc_file), nullptr, false);
  if (!ipc.is_object()) return false;
  std::string url = ipc["url"];
  httplib::Client c("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
  auto r = c.Post("/ipc/get_app_settings",
                  {{"Authorization", "Bearer " + ipc["token"].get<std::string>()}, {"X-Tivok-Window", "main"}}, "",
                  "application/json");
  return r && r->status == 200;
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
    const fs::path log = root.path / "state" / "app.tivok.derizur" / "logs" / "tivok-derizur.log";
    const fs::path ipc = root.path / "ipc.json";
    const fs::path pid_file = root.path / "app.pid";
    const auto start = Clock::now();
    pid_t session = fork();
    if (session == 0) {
      setenv("DISPLAY", desktop.display.c_str(), 1);
      setenv("HOME", root.path.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", root.path.c_str(), 1);
      setenv("XDG_DATA_HOME", (root.path / "data").c_str(), 1);
      setenv("XDG_STATE_HOME", (root.path / "state").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (root.path / "config").c_str(), 1);
      setenv("TIVOK_IPC_INFO", ipc.c_str(), 1);
      setenv("TIVOK_FAKE_AUDIO", "1", 1);
      setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
      const std::string cmd = "echo $$ > '" + pid_file.string() + "'; exec taskset -c 0,1 '" TIVOK_APP_EXE "'";
      execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const bool up = eventually([&] {
      return slurp(log).find("Main window shown") != std::string::npos && fs::exists(ipc) && answers(ipc);
    });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    const pid_t app = up ? std::stoi(slurp(pid_file)) : -1;
    if (up) {
      state.PauseTiming();
      eventually([&] { return slurp(log).find("compute device(s)") != std::string::npos; });
      std::this_thread::sleep_for(std::chrono::seconds(2));  // idle after the start
      rss = static_cast<double>(rss_kib(app)) * 1024.0;
      state.ResumeTiming();
      kill(app, SIGTERM);
    } else {
      kill(session, SIGKILL);
    }
    waitpid(session, nullptr, 0);
    if (!up) {
      state.SkipWithError("the application did not come up");
      return;
    }
  }
  state.counters["idle_rss_bytes"] = rss;
}
BENCHMARK(BM_InteractiveStartToWindowAndCommands)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
