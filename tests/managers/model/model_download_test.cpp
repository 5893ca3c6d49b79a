// Downloads of whole models against loopback servers: direct URLs, the mirror and a stand-in hub.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "base/log.h"
#include "loopback_http.h"
#include "managers/model/download/unreachable.h"
#include "managers/model/model_manager.h"
#include "support/temp_dir.h"

namespace tivok {
namespace {
using namespace tivok::test;

constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// Serves "/<repo>/resolve/<rev>/<file>" like the hub: commit and etag headers, byte ranges.
// `fail_next` answers that many requests with 500; `stall` holds every body until the test ends;
// `hold` keeps every GET unanswered until release().
struct FakeHub {
  FakeHub() {
    server.Get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string key = req.matches[1].str() + "/" + req.matches[3].str();
      auto it = files.find(key);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      if (req.method == "GET") {
        std::lock_guard lock(mu);
        ++gets;
        seen.notify_all();
      }
      if (req.method == "GET" && fail_next > 0) {
        --fail_next;
        res.status = 500;
        return;
      }
      res.set_header("X-Repo-Commit", kCommit);
      res.set_header("ETag", "\"" + sha256_hex(it->second) + "\"");
      if (endless) {
        res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
          return endless_piece(offset, sink);
        });
        return;
      }
      if (stall && req.method == "GET") {
        res.set_content_provider(it->second.size(), "application/octet-stream",
                                 [this](size_t, size_t, httplib::DataSink& sink) {
                                   std::unique_lock lock(mu);
                                   seen.wait(lock, [this] { return released.load(); });
                                   (void)sink;
                                   return false;
                                 });
        return;
      }
      if (hold && req.method == "GET") {
        std::unique_lock lock(mu);
        // Long enough that only a test that never releases it runs into the limit.
        seen.wait_for(lock, 120s, [this] { return released.load(); });
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        return endless_piece(offset, sink);
      });
    });
    // Listening before the constructor returns, so requests queue from then on.
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() does nothing until the accept loop runs, so the destructor waits for it (it has no
    // event to wait on; the limit only turns a hang into a failure).
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!server.is_running() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  }
  ~FakeHub() {
    release();
    server.stop();
    if (thread.joinable()) thread.join();
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    seen.notify_all();
  }
  // Waits until `n` GETs have arrived; false after a limit that only a hang reaches.
  bool wait_for_gets(int n) {
    std::unique_lock lock(mu);
    return seen.wait_for(lock, 60s, [&] { return gets >= n; });
  }
  static std::string sha256_hex(const std::string& bytes) {
    TempDir d;
    write_file(d.path / "f", bytes);
    return sha_of(d.path / "f");
  }
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port); }
  // The next piece of an endless body; it ends after 64 MiB all the same, so that a download that
  // is not cut off fails its test instead of filling the disk.
  bool endless_piece(size_t offset, httplib::DataSink& sink) {
    if (offset >= (size_t{64} << 20)) {
      sink.done();
      return true;
    }
    return sink.write(chunk.data(), chunk.size());
  }

  httplib::Server server;
  int port = -1;
  std::thread thread;
  std::map<std::string, std::string> files;
  std::atomic<int> gets{0};
  std::atomic<int> fail_next{0};
  std::atomic<bool> stall{false}, hold{false}, released{false};
  std::mutex mu;
  std::condition_variable seen;
  std::atomic<bool> endless{false};  // every body goes on for ever, without a length
  const std::string chunk = random_bytes(65536);
};

class ModelDownloadTest : public ::testing::Test {
 protected:
  ModelDownloadTest() {
    log_id = fw::log::add_output([this](const fw::log::Record& r, const std::string&) {
      std::lock_guard lock(mu);
      logs.emplace_back(r.message);
      changed.notify_all();
    });
  }
  ~ModelDownloadTest() override { fw::log::remove_output(log_id); }

  void SetUp() override {
    ASSERT_GT(hub.port, 0);
    ASSERT_TRUE(hub.server.is_running());
    nginx.start();
  }

  std::shared_ptr<ModelManager> make(Catalog cat = {}) {
    ModelManagerOptions o;
    o.app_data_dir = [this]() -> fw::Result<fs::path> { return dir.path / "data"; };
    o.hf_cache_dir = dir.path / "hub";
    o.emit = [this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard lock(mu);
      events.emplace_back(name, payload);
      changed.notify_all();
    };
    o.legacy_model_host = "https://legacy.example";
    o.mirror_blob_base = nginx.url("mirror/blob/");
    o.hf_endpoint = hub_endpoint.value_or(hub.endpoint());
    o.catalog = std::make_shared<Catalog>(std::move(cat));
    o.hub_timings = {std::chrono::milliseconds(50), stall_limit, std::chrono::milliseconds(200),
                     std::chrono::milliseconds(5)};
    auto r = ModelManager::create(std::move(o));
    EXPECT_TRUE(r.ok());
    return r.value();
  }
  fs::path models() const { return dir.path / "data" / "models"; }
  // Generous, so a loaded machine is not taken for a stalled server; the stall tests shorten it.
  std::chrono::milliseconds stall_limit{5000};
  std::optional<std::string> hub_endpoint;  // none: the stand-in hub
  void add(ModelManager& m, ModelInfo info) {
    std::lock_guard lock(m.available_models_mu);
    m.available_models[info.id] = std::move(info);
  }
  static ModelInfo hub_model(const std::string& repo, const std::string& file) {
    ModelInfo m;
    m.id = repo + "/" + file;
    m.name = file;
    m.filename = file;
    m.source = HuggingFaceSource{repo, "main"};
    return m;
  }
  // A catalog listing one file of `repo` at revision "r1"; `mirrored` adds nginx as its mirror.
  Catalog catalog_with(const std::string& repo, const std::string& file, const std::string& bytes, bool mirrored,
                       std::optional<std::string> sha = std::nullopt) {
    Catalog c;
    if (mirrored) c.mirrors = {nginx.url("mirror") + "//"};
    CatalogModel m;
    m.id = repo;
    m.revision = "r1";
    m.files = {QuantFile{file, "Q8_0", bytes.size(), sha ? sha : FakeHub::sha256_hex(bytes)}};
    c.models.push_back(m);
    return c;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : events)
      if (out.empty() || out.back() != n) out.push_back(n);
    return out;
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(mu);
    return std::find(logs.begin(), logs.end(), text) != logs.end();
  }
  bool logged_starting(const std::string& text) {
    std::lock_guard lock(mu);
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.starts_with(text); });
  }
  // Waits until `text` is logged; false after a limit that only a hang reaches.
  bool wait_logged(const std::string& text) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 60s, [&] { return std::find(logs.begin(), logs.end(), text) != logs.end(); });
  }
  // Waits until the event `name` is sent; false after a limit that only a hang reaches.
  bool wait_event(const std::string& name) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 60s, [&] {
      return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.first == name; });
    });
  }
  bool downloading(ModelManager& m, const std::string& id) { return m.get_model_info(id)->is_downloading; }
  size_t tokens(ModelManager& m) {
    std::lock_guard lock(m.active_downloads->mu);
    return m.active_downloads->tokens.size();
  }

  TempDir dir;
  Nginx nginx{dir.path / "nginx"};
  FakeHub hub;
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> logs;
  std::condition_variable changed;  // a log line or an event arrived
  int log_id = 0;
};

TEST_F(ModelDownloadTest, LegacyUrlIsFetchedFromTheMirrorBlobPathAndVerified) {
  const std::string bytes = random_bytes(300000);
  fs::create_directories(nginx.html() / "mirror" / "blob" / "sub");
  write_file(nginx.html() / "mirror" / "blob" / "sub" / "legacy.bin", bytes);
  auto m = make();
  ModelInfo info;
  info.id = "legacy";
  info.filename = "legacy.bin";
  info.source = UrlSource{"https://legacy.example/sub/legacy.bin", FakeHub::sha256_hex(bytes)};
  add(*m, info);

  ASSERT_TRUE(m->download_model("legacy").ok());
  EXPECT_EQ(read_file(models() / "legacy.bin"), bytes);
  EXPECT_FALSE(fs::exists(models() / "legacy.bin.partial"));
  auto after = m->get_model_info("legacy");
  EXPECT_TRUE(after->is_downloaded);
  EXPECT_FALSE(after->is_downloading);
  EXPECT_EQ(after->partial_size, 0u);
  EXPECT_EQ(tokens(*m), 0u);
  EXPECT_EQ(names(), (std::vector<std::string>{"model-download-progress", "model-verification-started",
                                               "model-verification-completed", "model-download-complete"}));

  // Already on disk: a stale partial file goes, nothing is fetched and nothing is sent.
  events.clear();
  write_file(models() / "legacy.bin.partial", "stale");
  ASSERT_TRUE(m->download_model("legacy").ok());
  EXPECT_FALSE(fs::exists(models() / "legacy.bin.partial"));
  EXPECT_TRUE(events.empty());
}

TEST_F(ModelDownloadTest, CancelStopsARunningDownloadAndKeepsItsPartialFile) {
  fs::create_directories(nginx.html() / "slow");
  write_file(nginx.html() / "slow" / "big.bin", random_bytes(2'000'000));
  auto m = make();
  ModelInfo info;
  info.id = "big";
  info.filename = "big.bin";
  info.source = UrlSource{nginx.url("slow/big.bin"), std::nullopt};
  add(*m, info);

  auto run = std::async(std::launch::async, [&] { return m->download_model("big"); });
  // The first progress report comes once the partial file is open.
  ASSERT_TRUE(wait_event("model-download-progress"));
  ASSERT_TRUE(fs::exists(models() / "big.bin.partial"));
  // A refresh while the transfer runs keeps showing it as downloading.
  m->refresh_download_state();
  EXPECT_TRUE(downloading(*m, "big"));

  m->cancel_download("big");
  EXPECT_FALSE(downloading(*m, "big"));
  ASSERT_TRUE(run.get().ok());
  EXPECT_TRUE(fs::exists(models() / "big.bin.partial"));
  EXPECT_FALSE(fs::exists(models() / "big.bin"));
  EXPECT_EQ(tokens(*m), 0u);
  EXPECT_TRUE(logged("Download cancelled for: big"));
  auto n = names();
  EXPECT_NE(std::find(n.begin(), n.end(), "model-download-cancelled"), n.end());
  EXPECT_EQ(std::find(n.begin(), n.end(), "model-download-complete"), n.end());

  // Cancelling again, with nothing running, still answers and tells the interface.
  events.clear();
  m->cancel_download("big");
  EXPECT_TRUE(logged("No active download found for: big"));
  EXPECT_EQ(names(), std::vector<std::string>{"model-download-cancelled"});
}

TEST_F(ModelDownloadTest, BodiesWithoutALengthStopAtTwiceTheCatalogSize) {
  // A direct address: the model's listed size (1 MB) bounds it.
  auto m = make(catalog_with("o/r", "m.gguf", random_bytes(100000), false));
  ModelInfo direct;
  direct.id = "endless";
  direct.filename = "endless.bin";
  direct.size_mb = 1;
  direct.source = UrlSource{hub.endpoint() + "/endless", std::nullopt};
  add(*m, direct);
  auto r = m->download_model("endless");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "server sent more than the 2097152 bytes allowed");
  EXPECT_FALSE(fs::exists(models() / "endless.bin.partial"));
  EXPECT_FALSE(fs::exists(models() / "endless.bin"));

  // The hub, naming no size: the catalog's 100,000 bytes bound every attempt.
  hub.files["o/r/m.gguf"] = random_bytes(100000);
  hub.endless = true;
  add(*m, hub_model("o/r", "m.gguf"));
  auto h = m->download_model("o/r/m.gguf");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), "Hugging Face download failed after 4 attempt(s): server sent more than the 200000 bytes allowed");
  EXPECT_FALSE(find_in_hf_cache(dir.path / "hub", "o/r", "m.gguf", "main"));
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir.path / "hub", ec))
    EXPECT_FALSE(e.is_regular_file()) << "left in the cache: " << e.path();
}

TEST_F(ModelDownloadTest, LocalAndUnknownModelsFailBeforeTouchingFiles) {
  auto m = make();
  ModelInfo local;
  local.id = "local";
  local.filename = "local.bin";
  add(*m, local);
  EXPECT_EQ(m->download_model("local").error(), "No download source for model");
  EXPECT_EQ(m->download_model("nope").error(), "Model not found: nope");
  ModelInfo escaping = local;
  escaping.id = "escaping";
  escaping.filename = "../outside.bin";
  escaping.source = UrlSource{nginx.url("x"), std::nullopt};
  add(*m, escaping);
  EXPECT_EQ(m->download_model("escaping").error(), "Invalid model file name: ../outside.bin");
  EXPECT_FALSE(fs::exists(models().parent_path() / "outside.bin.partial"));
}

TEST_F(ModelDownloadTest, MirrorSourcesFollowTheCatalog) {
  Catalog c = catalog_with("o/r", "m.gguf", "abc", true);
  auto sources = mirror_sources(c, "o/r/m.gguf");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].url, nginx.url("mirror") + "/o/r/r1/m.gguf");
  EXPECT_EQ(sources[0].size_bytes, 3u);
  EXPECT_TRUE(mirror_sources(c, "o/r/other.gguf").empty());
  c.models[0].revision.reset();
  EXPECT_TRUE(mirror_sources(c, "o/r/m.gguf").empty());
}

TEST_F(ModelDownloadTest, HubModelComesFromTheMirrorFirst) {
  const std::string bytes = random_bytes(50000);
  fs::create_directories(nginx.html() / "mirror" / "o" / "r" / "r1");
  write_file(nginx.html() / "mirror" / "o" / "r" / "r1" / "m.gguf", bytes);
  hub.files["o/r/m.gguf"] = bytes;
  auto m = make(catalog_with("o/r", "m.gguf", bytes, true));
  add(*m, hub_model("o/r", "m.gguf"));

  ASSERT_TRUE(m->download_model("o/r/m.gguf").ok());
  EXPECT_EQ(read_file(models() / "m.gguf"), bytes);
  EXPECT_EQ(hub.gets, 0);
  EXPECT_TRUE(logged("Model o/r/m.gguf downloaded from mirror"));
  EXPECT_TRUE(m->get_model_info("o/r/m.gguf")->is_downloaded);
  EXPECT_EQ(names().back(), "model-download-complete");

  // Present now: the next call only reports completion.
  events.clear();
  ASSERT_TRUE(m->download_model("o/r/m.gguf").ok());
  EXPECT_EQ(names(), std::vector<std::string>{"model-download-complete"});
}

TEST_F(ModelDownloadTest, HubFetchFillsTheCacheAfterAFailingMirrorAndRetries) {
  const std::string bytes = random_bytes(25'000'000);  // three pieces
  hub.files["o/r/sub/m.gguf"] = bytes;
  hub.fail_next = 1;  // the first piece request of attempt 1
  auto m = make(catalog_with("o/r", "sub/m.gguf", bytes, true));  // the mirror has no such file
  add(*m, hub_model("o/r", "sub/m.gguf"));

  ASSERT_TRUE(m->download_model("o/r/sub/m.gguf").ok());
  EXPECT_TRUE(logged("HF download attempt 2/4 for o/r/sub/m.gguf using 1 concurrent stream(s)"));
  auto cached = find_in_hf_cache(dir.path / "hub", "o/r", "sub/m.gguf", "main");
  ASSERT_TRUE(cached);
  EXPECT_TRUE(fs::is_symlink(*cached));
  EXPECT_EQ(read_file(*cached), bytes);
  EXPECT_EQ(fs::canonical(*cached).parent_path(), fs::canonical(dir.path / "hub" / "models--o--r" / "blobs"));
  auto after = m->get_model_info("o/r/sub/m.gguf");
  EXPECT_TRUE(after->is_downloaded);
  EXPECT_FALSE(after->is_downloading);

  std::vector<nlohmann::json> progress;
  for (auto& [n, p] : events)
    if (n == "model-download-progress") progress.push_back(p);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front()["downloaded"], 0);
  EXPECT_EQ(progress.back()["percentage"], 100.0);
  EXPECT_EQ(names().back(), "model-download-complete");
}

TEST_F(ModelDownloadTest, HubFileWithAWrongDigestNeverEntersTheCache) {
  hub.files["o/r/m.gguf"] = "served bytes";
  auto m = make(catalog_with("o/r", "m.gguf", "served bytes", false, std::string(64, '0')));
  add(*m, hub_model("o/r", "m.gguf"));

  auto r = m->download_model("o/r/m.gguf");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Hugging Face download failed after 4 attempt(s): checksum mismatch")) << r.error();
  EXPECT_FALSE(find_in_hf_cache(dir.path / "hub", "o/r", "m.gguf", "main"));
  EXPECT_FALSE(fs::exists(dir.path / "hub" / "models--o--r" / "blobs" / FakeHub::sha256_hex("served bytes")));
  EXPECT_FALSE(downloading(*m, "o/r/m.gguf"));
  EXPECT_EQ(tokens(*m), 0u);
}

TEST_F(ModelDownloadTest, StalledAttemptsEndAfterTheSingleStreamRetry) {
  hub.files["o/r/m.gguf"] = random_bytes(1000);
  hub.stall = true;
  stall_limit = std::chrono::milliseconds(400);
  auto m = make();
  add(*m, hub_model("o/r", "m.gguf"));

  auto r = m->download_model("o/r/m.gguf");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Hugging Face download failed after 2 attempt(s): transfer stalled: no progress for 0s");
  EXPECT_TRUE(logged("HF download attempt 1/4 stalled for o/r/m.gguf using 4 concurrent stream(s); retrying with 1 "
                     "stream(s) in 2s"));
  EXPECT_FALSE(downloading(*m, "o/r/m.gguf"));
}

TEST_F(ModelDownloadTest, CancelDuringAHubAttemptEndsTheDownloadQuietly) {
  hub.files["o/r/m.gguf"] = random_bytes(1000);
  hub.stall = true;
  auto m = make();
  add(*m, hub_model("o/r", "m.gguf"));
  auto run = std::async(std::launch::async, [&] { return m->download_model("o/r/m.gguf"); });
  ASSERT_TRUE(hub.wait_for_gets(1));
  m->cancel_download("o/r/m.gguf");
  ASSERT_TRUE(run.get().ok());
  EXPECT_TRUE(logged("HF download cancelled for: o/r/m.gguf"));
  EXPECT_FALSE(downloading(*m, "o/r/m.gguf"));
  EXPECT_EQ(tokens(*m), 0u);
}

TEST_F(ModelDownloadTest, ASecondRequestJoinsTheRunningDownload) {
  const std::string bytes = random_bytes(100000);
  hub.files["o/r/m.gguf"] = bytes;
  hub.hold = true;
  stall_limit = std::chrono::minutes(10);  // the hold is the test's own, not a stalled server
  auto m = make();
  add(*m, hub_model("o/r", "m.gguf"));
  // The first request is running once its GET reaches the hub, which keeps it there.
  auto first = std::async(std::launch::async, [&] { return m->download_model("o/r/m.gguf"); });
  ASSERT_TRUE(hub.wait_for_gets(1));
  EXPECT_TRUE(downloading(*m, "o/r/m.gguf"));
  auto second = std::async(std::launch::async, [&] { return m->download_model("o/r/m.gguf"); });
  const bool joined = wait_logged("Download of o/r/m.gguf is already running; waiting for it");
  hub.release();
  ASSERT_TRUE(joined);
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(hub.gets, 1);
  EXPECT_EQ(read_file(*find_in_hf_cache(dir.path / "hub", "o/r", "m.gguf", "main")), bytes);
}

TEST_F(ModelDownloadTest, AServerThatCannotBeReachedIsTriedFourTimesAndSaysSo) {
  // Nothing listens on either port: the mirror and the hub refuse the connection.
  const std::string closed = fmt::format("http://127.0.0.1:{}", free_port());
  hub_endpoint = closed;
  Catalog c = catalog_with("o/r", "m.gguf", "abc", false);
  c.mirrors = {closed + "/mirror//"};
  auto m = make(std::move(c));
  add(*m, hub_model("o/r", "m.gguf"));
  auto r = m->download_model("o/r/m.gguf");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Download failed from Hugging Face (server unreachable: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(") and 1 mirror(s)")) << r.error();
  EXPECT_TRUE(is_unreachable_error(r.error())) << r.error();
  for (int n = 1; n <= 4; ++n)
    EXPECT_TRUE(logged(fmt::format("HF download attempt {}/4 for o/r/m.gguf using {} concurrent stream(s)", n,
                                   n == 1 ? 4 : 1)))
        << n;
  EXPECT_TRUE(logged_starting("Falling back to mirror for o/r/m.gguf: " + closed + "/mirror/"));
  EXPECT_FALSE(downloading(*m, "o/r/m.gguf"));

  // Without a mirror the hub's own failure text.
  auto bare = make(catalog_with("o/r", "n.gguf", "abc", false));
  add(*bare, hub_model("o/r", "n.gguf"));
  auto b = bare->download_model("o/r/n.gguf");
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().starts_with("Hugging Face download failed after 4 attempt(s): server unreachable: ")) << b.error();

  // A direct address the same way.
  ModelInfo direct;
  direct.id = "direct";
  direct.filename = "direct.bin";
  direct.source = UrlSource{closed + "/direct.bin", std::nullopt};
  add(*m, direct);
  auto d = m->download_model("direct");
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(is_unreachable_error(d.error())) << d.error();

  // A server that answers, if badly, is retried as before.
  hub_endpoint.reset();
  hub.files["o/r/x.gguf"] = "abc";
  hub.fail_next = 100;
  auto again = make();
  add(*again, hub_model("o/r", "x.gguf"));
  auto h = again->download_model("o/r/x.gguf");
  ASSERT_FALSE(h.ok());
  EXPECT_FALSE(is_unreachable_error(h.error())) << h.error();
  EXPECT_TRUE(logged("HF download attempt 4/4 for o/r/x.gguf using 1 concurrent stream(s)"));
}

}  // namespace
}  // namespace tivok
