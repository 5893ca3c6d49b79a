// Local formatter server and formatter-model downloads: a warm `complete` (client time beside the
// server's own timings), a cold start to healthy, and a 1 GB loopback download (throughput, peak
// resident memory).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <openssl/sha.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "llm/local_llm.h"
#include "llm/tiny_llama.h"
#include "llm_client/http.h"
#include "managers/model/download/formatter_download.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tivok;
// Runs a real server process for the first two benchmarks and an in-process HTTP server for the
// third. Setup comes before LocalLlm in both server benchmarks, so the environment and the model
// file are ready before a start is requested. The download is checked against a digest computed
// here from the same bytes that the HTTP handler serves.
const fs::path kServer = fs::path(TIVOK_SOURCE_DIR) / "binaries/llama-server";

// The environment changes are process-wide and overwrite earlier values. dir is constructed before
// the constructor body runs, so model() is already usable there.
struct Setup {
  Setup() {
    ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
    ::setenv("TIVOK_LLAMA_SERVER", kServer.c_str(), 1);
    test::write_tiny_llama(model());
  }
  fs::path model() const { return dir.path / "tiny.gguf"; }
  test::TempDir dir;
};

const nlohmann::json kMessages = nlohmann::json::array({{{"role", "user"}, {"content", "ok"}}});

void BM_WarmComplete(benchmark::State& state) {
  Setup s;
  llm::LocalLlm llm;
  // This first request pays for the server start, which keeps that cost out of the loop.
  if (!llm.complete(s.model(), kMessages, 4).ok()) return state.SkipWithError("server did not answer");
  auto endpoint = llm.ensure_running(s.model()).value();
  llm_client::HttpClient client(llm_client::Headers{{"Authorization", "Bearer " + endpoint.api_key},
                                                    {"Content-Type", "application/json"}});
  client.set_unix_socket(endpoint.socket.string());
  const std::string url = "http://localhost/v1/chat/completions";
  const std::string body = llm::local_request_body(kMessages, 4);
  double client_ms = 0, server_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = llm.complete(s.model(), kMessages, 4);
    benchmark::DoNotOptimize(answer);
    client_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // The server's own time for the same request.
    state.PauseTiming();
    // A second request with an identical body, sent with the timer paused. overhead_ms therefore
    // compares the means of two series of requests, not two clocks on one request.
    auto r = client.post(url, body);
    if (auto* ok = std::get_if<llm_client::HttpResponse>(&r)) {
      // With exceptions off, malformed JSON yields a discarded value, for which contains() is
      // false.
      auto t = nlohmann::json::parse(ok->body, nullptr, false);
      if (t.contains("timings"))
        server_ms += t["timings"].value("prompt_ms", 0.0) + t["timings"].value("predicted_ms", 0.0);
    }
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["client_ms"] = client_ms / n;
  state.counters["server_ms"] = server_ms / n;
  state.counters["overhead_ms"] = (client_ms - server_ms) / n;
}
BENCHMARK(BM_WarmComplete)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ColdStartToHealthy(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    // A new object per iteration, so none starts from an earlier one's state; its destructor also
    // falls within the measured time.
    llm::LocalLlm llm;
    auto e = llm.ensure_running(s.model());
    if (!e || !llm::LocalLlm::health_check(e->socket, std::chrono::seconds(30)))
      return state.SkipWithError("server did not start");
  }
}
BENCHMARK(BM_ColdStartToHealthy)->Unit(benchmark::kMillisecond)->Iterations(3);

// The kernel's high-water mark, in KiB on Linux. It never falls, so a difference of two readings
// shows only growth beyond the earlier peak.
long peak_rss_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_Download1GB(benchmark::State& state) {
  constexpr size_t kBlock = 1 << 20, kBlocks = 1024;
  std::string block(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>(i * 131 + 7);
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  // Hashing one 1 MiB block 1024 times gives the digest of the whole 1 GiB body without holding it
  // in memory, which would raise the peak before the download.
  for (size_t i = 0; i < kBlocks; ++i) SHA256_Update(&ctx, block.data(), block.size());
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256_Final(d, &ctx);
  download::ModelSpec spec;
  spec.filename = "big.gguf";
  spec.size_bytes = kBlock * kBlocks;
  for (unsigned char b : d) spec.sha256 += fmt::format("{:02x}", b);

  httplib::Server server;
  server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(spec.size_bytes, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Maps a file offset into the repeated block and stops at its end;
                               // httplib calls again for the rest. Offset 1572864 gives position
                               // 524288, so at most 524288 bytes go out in that call.
                               const size_t at = offset % kBlock;
                               sink.write(block.data() + at, std::min(length, kBlock - at));
                               return true;
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  spec.urls = {fmt::format("http://127.0.0.1:{}/big", port)};
  const long rss_before = peak_rss_kb();
  for (auto _ : state) {
    test::TempDir dir;
    std::atomic<bool> cancel{false};
    auto r = download::download_file(dir.path, spec, [](auto&&...) {}, cancel);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * spec.size_bytes));
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak_rss_kb() - rss_before);
  // listen_after_bind blocks its thread until stop(), so the join must come second. A failed
  // download still reaches this point, because destroying a joinable thread would terminate the
  // process.
  server.stop();
  t.join();
}
BENCHMARK(BM_Download1GB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
