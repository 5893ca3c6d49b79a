// What the application and its WebKit processes take from the machine around a dictation: the
// real executable on a private desktop (Xvfb, openbox, a D-Bus session), a model of whisper-tiny's
// geometry (random weights), and a fake microphone playing spoken audio. For each process (the
// executable, the main window's and the overlay's web processes, WebKit's network processes) it
// reads the CPU time and the voluntary context switches (wake-ups) from /proc while idle, while
// recording, through the transcription, and idle again once the overlay is hidden. The argument
// switches the always-on microphone. It also reports the model's run in the application beside
// the same run of `--transcribe-file` (same model, same recording).
//   taskset -c 0,1 build/bench/dictation_load_bench
// TIVOK_BENCH_EXE names another executable (an older build, for a paired run); with
// TIVOK_BENCH_THREADS=1 the busiest threads of each process are listed per phase, by wake-ups and by
// CPU time. TIVOK_BENCH_IDLE_S sets the first idle phase's length (10 s); with
// TIVOK_BENCH_FOREIGN_FOCUS=1 another program's window has the focus throughout; with
// TIVOK_BENCH_PULSE=1 the microphone is the real capture path (PortAudio on a private PulseAudio
// daemon, the monitor of a null sink as the source) in place of the fake one, which then hears
// silence.
// BM_MainWindowMemory: the main window's web process's resident memory over a run of dictations
// (200, or TIVOK_BENCH_DICTATIONS) with a small model and no paste, every 25 dictations, and the
// events the main window is sent per dictation (mic levels not counted).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "headless/run_exe.h"
#include "startup/app_session.h"
#include "support/pulse.h"
#include "whisper/tiny_whisper.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using startup_test::eventually;
using startup_test::slurp;

std::string app_exe() {
  const char* other = std::getenv("TIVOK_BENCH_EXE");
  return other && *other ? other : TIVOK_APP_EXE;
}

std::string read_first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// Fields of /proc/<pid>/stat after the command name.
std::vector<std::string> stat_fields(const fs::path& stat) {
  const std::string s = read_first_line(stat);
  const size_t close = s.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream rest(s.substr(close + 2));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

long status_value(const fs::path& status, const std::string& key) {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return 0;
}

struct Counts {
  double cpu_s = 0;  // user + system, all threads (ended ones included)
  std::map<std::string, long> thread_wakeups;  // "tid name" → voluntary context switches
  std::map<std::string, double> thread_cpu_s;  // "tid name" → user + system seconds
};

double cpu_seconds(const fs::path& stat) {
  const auto f = stat_fields(stat);
  return f.size() > 12 ? double(std::stol(f[11]) + std::stol(f[12])) / double(sysconf(_SC_CLK_TCK)) : 0;
}

Counts read_counts(pid_t pid) {
  Counts c;
  const fs::path dir = "/proc/" + std::to_string(pid);
  c.cpu_s = cpu_seconds(dir / "stat");
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(dir / "task", ec)) {
    const std::string key = t.path().filename().string() + " " + read_first_line(t.path() / "comm");
    c.thread_wakeups[key] = status_value(t.path() / "status", "voluntary_ctxt_switches:");
    c.thread_cpu_s[key] = cpu_seconds(t.path() / "stat");
  }
  return c;
}

std::string comm_of(pid_t pid) { return read_first_line("/proc/" + std::to_string(pid) + "/comm"); }

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto f = stat_fields(e.path() / "stat");
    if (f.size() > 1 && std::stoi(f[1]) == parent) out.push_back(std::stoi(name));
  }
  return out;
}

double start_ticks(pid_t pid) {
  const auto f = stat_fields("/proc/" + std::to_string(pid) + "/stat");
  return f.size() > 19 ? std::stod(f[19]) : 0;
}

struct Phase {
  std::string name;
  double seconds = 0;
  std::map<std::string, std::pair<double, double>> per_process;  // label → (CPU %, wake-ups/s)
};

class Watch {
 public:
  // Labels: "exe", "main-web", "overlay-web", "network-N". WebKit starts a window's web process
  // when the window's page is first asked for: the main window's comes first.
  explicit Watch(pid_t exe) {
    labels_[exe] = "exe";
    std::vector<pid_t> web, net;
    for (pid_t c : children_of(exe)) {
      const std::string comm = comm_of(c);
      if (comm.rfind("WebKitWebProc", 0) == 0) web.push_back(c);
      else if (comm.rfind("WebKitNetwork", 0) == 0) net.push_back(c);
    }
    const auto by_start = [](pid_t a, pid_t b) { return start_ticks(a) < start_ticks(b); };
    std::sort(web.begin(), web.end(), by_start);
    std::sort(net.begin(), net.end(), by_start);
    for (size_t i = 0; i < web.size(); ++i) labels_[web[i]] = i == 0 ? "main-web" : i == 1 ? "overlay-web" : "web-" + std::to_string(i);
    for (size_t i = 0; i < net.size(); ++i) labels_[net[i]] = "network-" + std::to_string(i);
  }
  size_t web_processes() const {
    return std::count_if(labels_.begin(), labels_.end(), [](auto& l) { return l.second.find("web") != std::string::npos; });
  }
  void begin() {
    t0_ = Clock::now();
    before_.clear();
    for (const auto& [pid, _] : labels_) before_[pid] = read_counts(pid);
  }
  Phase end(const std::string& name, bool threads) {
    Phase p{name, std::chrono::duration<double>(Clock::now() - t0_).count(), {}};
    double total_cpu = 0, total_wake = 0;
    for (const auto& [pid, label] : labels_) {
      const Counts now = read_counts(pid);
      const Counts& was = before_[pid];
      const double cpu = 100.0 * (now.cpu_s - was.cpu_s) / p.seconds;
      // Threads that ended meanwhile are not counted; those that began count from 0.
      long woken = 0;
      for (const auto& [t, n] : now.thread_wakeups) {
        auto it = was.thread_wakeups.find(t);
        woken += n - (it == was.thread_wakeups.end() ? 0 : it->second);
      }
      const double wake = double(woken) / p.seconds;
      p.per_process[label] = {cpu, wake};
      total_cpu += cpu;
      total_wake += wake;
      if (threads) {
        // The threads that woke most or took most CPU time, with both figures.
        struct Busy {
          double wake, cpu;
          std::string name;
        };
        std::vector<Busy> busiest;
        for (const auto& [t, n] : now.thread_wakeups) {
          auto w = was.thread_wakeups.find(t);
          auto c = was.thread_cpu_s.find(t);
          const double cpu_then = c == was.thread_cpu_s.end() ? 0 : c->second;
          busiest.push_back({double(n - (w == was.thread_wakeups.end() ? 0 : w->second)) / p.seconds,
                             100.0 * (now.thread_cpu_s.at(t) - cpu_then) / p.seconds, t});
        }
        std::vector<Busy> shown;
        for (auto key : {&Busy::wake, &Busy::cpu}) {
          std::sort(busiest.begin(), busiest.end(), [&](const Busy& a, const Busy& b) { return a.*key > b.*key; });
          for (size_t i = 0; i < std::min<size_t>(5, busiest.size()); ++i)
            if ((busiest[i].wake > 0.5 || busiest[i].cpu > 0.05) &&
                std::none_of(shown.begin(), shown.end(), [&](const Busy& b) { return b.name == busiest[i].name; }))
              shown.push_back(busiest[i]);
        }
        for (const auto& b : shown)
          std::fprintf(stderr, "    %-12s %-12s %-28s %7.1f wake-ups/s %6.2f %% CPU\n", name.c_str(), label.c_str(),
                       b.name.c_str(), b.wake, b.cpu);
      }
    }
    p.per_process["all"] = {total_cpu, total_wake};
    return p;
  }

 private:
  std::map<pid_t, std::string> labels_;
  std::map<pid_t, Counts> before_;
  Clock::time_point t0_;
};

struct Setup {
  startup_test::TempDir root;
  fs::path model, speech;
  Setup() {
    // Whisper-tiny's geometry, as the headless benchmark uses it.
    whisper_test::Geometry g{384, 6, 4, 4, 80, 1500, 448, 480000, 3000, false};
    model = whisper_test::write_model("dictation_load_bench_tiny.gguf", g, 11);
    speech = root.path / "speech.wav";
    const std::string words =
        "the quick brown fox jumps over the lazy dog while the meter follows the voice and the words keep coming "
        "for a while longer so that the recording has something to hear all along";
    startup_test::sh("espeak-ng -s 140 -w '" + speech.string() + "' '" + words + "'");
  }
  ~Setup() {
    std::error_code ec;
    fs::remove(model, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double seconds_in_log(const std::string& log, const std::regex& re) {
  std::smatch m;
  double last = -1;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    last = std::stod((*it)[1]);
  return last;
}

const std::regex kRunSeconds(R"(Transcription completed in ([0-9.]+)s for)");

void report(benchmark::State& state, const std::vector<Phase>& phases) {
  std::fprintf(stderr, "\n  %-13s %-12s %8s %12s\n", "phase", "process", "CPU %", "wake-ups/s");
  for (const auto& p : phases) {
    for (const auto& [label, v] : p.per_process) {
      std::fprintf(stderr, "  %-13s %-12s %8.1f %12.1f\n", p.name.c_str(), label.c_str(), v.first, v.second);
      if (label == "exe" || label == "overlay-web" || label == "main-web" || label == "all") {
        state.counters[p.name + "_" + label + "_cpu%"] = v.first;
        state.counters[p.name + "_" + label + "_wake/s"] = v.second;
      }
    }
  }
}

void BM_DictationLoad(benchmark::State& state) {
  const bool always_on = state.range(0) != 0;
  const bool threads = std::getenv("TIVOK_BENCH_THREADS") != nullptr;
  Setup& s = setup();
  if (s.model.empty() || !fs::exists(s.speech)) {
    state.SkipWithError("no model or no speech");
    return;
  }
  for (auto _ : state) {
    startup_test::Desktop desktop;
    if (!desktop.start()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    startup_test::TempDir root;
    startup_test::AppSession app{desktop, root.path};
    app.capture_output = true;
    fs::create_directories(app.data() / "models");
    fs::copy_file(s.model, app.data() / "models" / "tiny-geometry.gguf");
    app.write_settings({{"selected_model", "tiny-geometry"},
                        {"onboarding_completed", true},
                        {"always_on_microphone", always_on},
                        {"vad_enabled", false},
                        {"audio_feedback", false},
                        {"append_trailing_space", false}});
    tivok::test::PulseServer sound_server;
    const bool pulse = std::getenv("TIVOK_BENCH_PULSE") != nullptr;
    if (pulse) {
      fs::create_directories(root.path / "pulse");
      ::chmod((root.path / "pulse").c_str(), 0700);
      if (!sound_server.start(root.path / "pulse")) {
        state.SkipWithError("PulseAudio did not start");
        return;
      }
    }
    const startup_test::Env audio_env = pulse ? startup_test::Env{{"TIVOK_FAKE_AUDIO", ""}, {"PULSE_SERVER", sound_server.server}}
                                              : startup_test::Env{{"TIVOK_FAKE_AUDIO", s.speech.string()}};
    if (!app.launch(app_exe(), {}, audio_env) || !app.shown() ||
        !eventually([&] { return app.logged("Recording overlay created"); })) {
      state.SkipWithError("the application did not start");
      return;
    }
    // The start settles: the pages' first work, the model's preload.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    // Another program's window takes the focus, as on a desktop where the user works elsewhere.
    pid_t other = -1;
    // Ends with the run, however it ends.
    struct Ender {
      pid_t& pid;
      void operator()() {
        if (pid > 0) {
          kill(pid, SIGTERM);
          waitpid(pid, nullptr, 0);
          pid = -1;
        }
      }
      ~Ender() { (*this)(); }
    } end_other{other};
    if (std::getenv("TIVOK_BENCH_FOREIGN_FOCUS")) {
      other = fork();
      if (other == 0) {
        setenv("DISPLAY", desktop.display.c_str(), 1);
        execlp("xmessage", "xmessage", "-name", "BenchFocus", "elsewhere", static_cast<char*>(nullptr));
        _exit(127);
      }
      std::string id;
      if (!eventually([&] { return !(id = desktop.sh("xdotool search --onlyvisible --classname BenchFocus").second).empty(); }) ||
          desktop.sh("xdotool windowactivate --sync " + id.substr(0, id.find('\n'))).first != 0) {
        state.SkipWithError("the other program's window took no focus");
        return;
      }
    }
    Watch watch(app.app);
    if (watch.web_processes() < 2) {
      state.SkipWithError("fewer than two web processes");
      return;
    }
    std::vector<Phase> phases;
    const auto measure_for = [&](const std::string& name, std::chrono::seconds d) {
      watch.begin();
      std::this_thread::sleep_for(d);
      phases.push_back(watch.end(name, threads));
    };

    const char* idle_env = std::getenv("TIVOK_BENCH_IDLE_S");
    measure_for("idle", std::chrono::seconds(idle_env && *idle_env ? std::atoi(idle_env) : 10));

    app.signal(SIGUSR2);
    if (!eventually([&] { return app.logged("recording is ready"); })) {
      state.SkipWithError("no recording");
      return;
    }
    measure_for("recording", std::chrono::seconds(10));

    const size_t runs = app.count_logged("Transcription completed in");
    watch.begin();
    app.signal(SIGUSR2);
    if (!eventually([&] { return app.count_logged("Transcription completed in") > runs; }, std::chrono::seconds(600))) {
      state.SkipWithError("no transcription");
      return;
    }
    phases.push_back(watch.end("transcribing", threads));
    const double in_app = seconds_in_log(slurp(app.log_file()), kRunSeconds);
    eventually([&] { return app.logged("Text pasted successfully") || app.logged("Failed to paste"); });

    std::this_thread::sleep_for(std::chrono::seconds(3));
    measure_for("idle-after", std::chrono::seconds(10));
    end_other();
    app.stop();
    desktop.stop();

    report(state, phases);
    state.counters["model_run_in_app_s"] = in_app;
    // The same recording through `--transcribe-file`, alone on the machine.
    startup_test::TempDir headless_root;
    const fs::path models = headless_root.path / "data" / "app.tivok.derizur" / "models";
    fs::create_directories(models);
    fs::copy_file(s.model, models / "tiny-geometry.gguf");
    const fs::path recording = [&] {
      fs::path newest;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(app.data() / "recordings", ec))
        if (newest.empty() || e.last_write_time() > fs::last_write_time(newest)) newest = e.path();
      return newest;
    }();
    if (!recording.empty()) {
      auto o = headless_test::run_exe(headless_root.path,
                                      {"--transcribe-file", recording.string(), "--model", "tiny-geometry", "--json"});
      const auto j = nlohmann::json::parse(o.out, nullptr, false);
      if (o.status == 0 && j.is_object() && j.contains("best_ms")) {
        const double headless = j["best_ms"].get<double>() / 1000.0;
        state.counters["model_run_headless_s"] = headless;
        std::fprintf(stderr, "  model run: %.2f s in the application, %.2f s headless (%.2fx)\n", in_app, headless,
                     headless > 0 ? in_app / headless : 0.0);
      }
    }
  }
}
long rss_kib(pid_t pid) { return status_value("/proc/" + std::to_string(pid) + "/status", "VmRSS:"); }

// Resident KiB per mapped file ("[anon]" for anonymous memory), from /proc/<pid>/smaps.
std::map<std::string, long> rss_by_mapping(pid_t pid) {
  std::map<std::string, long> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string current = "[anon]";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) {
      out[current] += std::stol(line.substr(4));
      continue;
    }
    // A mapping's header: "start-end perms offset dev inode [path]".
    if (line.empty() || !std::isxdigit(static_cast<unsigned char>(line[0])) || line.find('-') == std::string::npos ||
        line.find(':') < line.find(' '))
      continue;
    std::istringstream head(line);
    std::string range, perms, offset, dev, inode, path;
    head >> range >> perms >> offset >> dev >> inode;
    std::getline(head >> std::ws, path);
    current = path.empty() ? "[anon]" : path;
  }
  return out;
}

void BM_MainWindowMemory(benchmark::State& state) {
  const char* n_env = std::getenv("TIVOK_BENCH_DICTATIONS");
  const int dictations = n_env && *n_env ? std::atoi(n_env) : int(state.range(0));
  Setup& s = setup();
  const std::string small = whisper_test::write_model("dictation_memory_bench_tiny.gguf");
  if (small.empty() || !fs::exists(s.speech)) {
    state.SkipWithError("no model or no speech");
    return;
  }
  for (auto _ : state) {
    startup_test::Desktop desktop;
    if (!desktop.start()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    startup_test::TempDir root;
    startup_test::AppSession app{desktop, root.path};
    app.capture_output = true;
    fs::create_directories(app.data() / "models");
    fs::copy_file(small, app.data() / "models" / "tiny-whisper.gguf");
    app.write_settings({{"selected_model", "tiny-whisper"},
                        {"onboarding_completed", true},
                        {"always_on_microphone", false},
                        {"vad_enabled", false},
                        {"audio_feedback", false},
                        {"paste_method", "none"}});
    if (!app.launch(app_exe(), {}, {{"TIVOK_FAKE_AUDIO", s.speech.string()}}) || !app.shown() ||
        !eventually([&] { return app.logged("Recording overlay created"); })) {
      state.SkipWithError("the application did not start");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(20));
    pid_t main_web = -1;
    for (pid_t c : children_of(app.app))
      if (comm_of(c).rfind("WebKitWebProc", 0) == 0 && (main_web < 0 || start_ticks(c) < start_ticks(main_web)))
        main_web = c;
    // The overlay's events pace the run: the log is capped, so it cannot count 200 dictations.
    startup_test::WindowEvents overlay(app, "recording_overlay");
    if (!overlay.connected()) {
      state.SkipWithError("no overlay events");
      return;
    }
    const auto seen = [&](const std::string& name) {
      const auto names = overlay.names();
      return size_t(std::count(names.begin(), names.end(), name));
    };
    startup_test::WindowEvents main_events(app, "main");
    const long start = rss_kib(main_web);
    const auto start_maps = rss_by_mapping(main_web);
    long half = start;
    std::fprintf(stderr, "  main web process: %.1f MiB at the start\n", start / 1024.0);
    for (int i = 1; i <= dictations; ++i) {
      app.signal(SIGUSR2);
      if (!eventually([&] { return seen("recording-ready") >= size_t(i); })) {
        state.SkipWithError(("no recording at dictation " + std::to_string(i)).c_str());
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      app.signal(SIGUSR2);
      // The pipeline is idle again once the overlay is hidden after the transcription.
      if (!eventually([&] { return seen("hide-overlay") >= size_t(i); })) {
        state.SkipWithError(("no end of dictation " + std::to_string(i)).c_str());
        return;
      }
      if (i == dictations / 2) half = rss_kib(main_web);
      if (i % 25 == 0) std::fprintf(stderr, "  main web process: %.1f MiB after %d dictations\n", rss_kib(main_web) / 1024.0, i);
    }
    {
      std::map<std::string, size_t> sent;
      for (const auto& name : main_events.names()) ++sent[name];
      for (const auto& [name, n] : sent)
        std::fprintf(stderr, "  main window events: %-28s %7.2f per dictation\n", name.c_str(), double(n) / dictations);
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long end = rss_kib(main_web);
    {
      // Where the memory went: the mappings that grew most.
      std::vector<std::pair<long, std::string>> grown;
      for (const auto& [path, kib] : rss_by_mapping(main_web)) {
        auto it = start_maps.find(path);
        grown.push_back({kib - (it == start_maps.end() ? 0 : it->second), path});
      }
      std::sort(grown.rbegin(), grown.rend());
      for (size_t i = 0; i < std::min<size_t>(8, grown.size()); ++i)
        std::fprintf(stderr, "  main web process grew %8.1f MiB in %s\n", grown[i].first / 1024.0, grown[i].second.c_str());
    }
    app.stop();
    state.counters["dictations"] = dictations;
    state.counters["main_web_rss_start_MiB"] = start / 1024.0;
    state.counters["main_web_rss_end_MiB"] = end / 1024.0;
    state.counters["KiB_per_dictation_first_half"] = double(half - start) / std::max(1, dictations / 2);
    state.counters["KiB_per_dictation_second_half"] = double(end - half) / std::max(1, dictations - dictations / 2);
  }
  std::error_code ec;
  fs::remove(small, ec);
}
BENCHMARK(BM_MainWindowMemory)->ArgName("dictations")->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(BM_DictationLoad)->ArgName("always_on_mic")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
