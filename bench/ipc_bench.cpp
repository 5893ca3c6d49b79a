// Round trip of one command over the loopback interface transport, and what many large bodies
// sent at once leave resident.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fw/app.h"
#include "fw/ipc_server.h"

fw::AssetTable test_web_assets();

static void BM_IpcRoundTrip(benchmark::State& state) {
  fw::App app;
  app.commands().add("echo", fw::CommandRegistry::Mode::Sync,
                     [](fw::CommandCall& c) -> fw::Result<nlohmann::json> { return c.args(); });
  fw::IpcServer server(app, test_web_assets());
  if (!server.start()) {
    state.SkipWithError("server did not start");
    return;
  }
  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  httplib::Headers headers = {{"Authorization", "Bearer " + server.token()}};
  const std::string body = R"({"setting":"theme","value":"dark"})";
  for (auto _ : state) {
    auto r = client.Post("/ipc/echo", headers, body, "application/json");
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(r->body);
  }
}
BENCHMARK(BM_IpcRoundTrip)->Unit(benchmark::kMicrosecond);

// Resident memory of this process in MiB (the server runs in it).
static double resident_mib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// 100 clients each send a 2 MiB body at the same time, on kept connections; the counters give the
// resident memory before, at the end of the round and how many were refused as busy.
static void BM_ParallelLargeBodies(benchmark::State& state) {
  fw::App app;
  app.commands().add("size", fw::CommandRegistry::Mode::Sync,
                     [](fw::CommandCall& c) -> fw::Result<nlohmann::json> { return c.args().size(); });
  fw::IpcServer server(app, test_web_assets());
  if (!server.start()) {
    state.SkipWithError("server did not start");
    return;
  }
  std::string body = R"({"a": 1})";
  body.resize(2u << 20, ' ');
  const double before = resident_mib();
  std::atomic<int> busy{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 100; ++i)
      clients.emplace_back([&] {
        httplib::Client c("127.0.0.1", server.port());
        c.set_keep_alive(true);
        auto r = c.Post("/ipc/size", {{"Authorization", "Bearer " + server.token()}}, body, "application/json");
        if (r && r->status == 503) ++busy;
      });
    for (auto& t : clients) t.join();
  }
  state.counters["rss_before_mib"] = before;
  state.counters["rss_after_mib"] = resident_mib();
  state.counters["busy_per_round"] = static_cast<double>(busy.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParallelLargeBodies)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
