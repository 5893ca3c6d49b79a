// Round trip of one command over the loopback interface transport.
#include <benchmark/benchmark.h>
#include <httplib.h>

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

BENCHMARK_MAIN();
