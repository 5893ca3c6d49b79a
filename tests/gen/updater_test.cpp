// The updater against a manifest and downloads on a loopback server, with key pairs the test makes
// itself: what a check offers, the progress of a download, the signature check before anything is
// replaced, and the operations the pages call.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <thread>

#include "fw/app.h"
#include "fw/update_transfer.h"
#include "fw/updater.h"
#include "gen/app_context.h"
#include "gen/update_check.h"
#include "minisign_keys.h"

namespace {

using minisign_test::base64;
using minisign_test::read_file;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(SemanticVersion, NewerFollowsPrecedence) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.31", "1.0.30", true},   {"1.0.30", "1.0.30", false}, {"1.0.29", "1.0.30", false},
      {"1.1.0", "1.0.99", true},    {"2.0.0", "1.9.9", true},    {"1.0.10", "1.0.9", true},
      {"v1.0.31", "1.0.30", true},  {"1.0.31-rc.1", "1.0.30", true}, {"1.0.31-rc.1", "1.0.31", false},
      {"1.0.31", "1.0.31-rc.1", true}, {"1.0.31-rc.10", "1.0.31-rc.9", true}, {"1.0.31-rc.1", "1.0.31-1", true},
      {"1.0.31+build.7", "1.0.31", false}, {"garbage", "1.0.30", false}, {"1.0.31", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(semantic_version_newer(c.candidate, c.current), c.newer) << c.candidate << " over " << c.current;
}

class Updater : public minisign_test::Minisign {
 protected:
  httplib::Server server;
  std::thread thread;
  std::string base;
  json manifest;
  std::string payload;     // what the download serves
  bool chunked = false;    // served without a length
  std::string pub;
  fs::path installed;

  void SetUp() override {
    Minisign::SetUp();
    pub = make_key("maker");
    installed = dir / "tivok-derizur";
    std::ofstream(installed, std::ios::binary) << "the running version";
    ::chmod(installed.c_str(), 0755);
    server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest.dump(), "application/json");
    });
    server.Get("/tivok.bin", [this](const httplib::Request&, httplib::Response& res) {
      if (!chunked) return res.set_content(payload, "application/octet-stream");
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= payload.size()) {
          sink.done();
          return true;
        }
        const size_t n = std::min<size_t>(100000, payload.size() - offset);
        return sink.write(payload.data() + offset, n);
      });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    base = "http://127.0.0.1:" + std::to_string(port);
  }

  void TearDown() override {
    server.stop();
    thread.join();
    Minisign::TearDown();
  }

  // Publishes `bytes` as version `version`, signed by `key` as the release `signed_as`
  // (`version` when empty).
  void publish(const std::string& version, const std::string& bytes, const std::string& key = "maker",
               const std::string& signed_as = "") {
    payload = write("tivok.bin", bytes);
    const std::string sig = sign(key, "tivok.bin", false, signed_as.empty() ? "tivok-derizur " + version : signed_as);
    manifest = {{"version", version},
                {"notes", "Faster and kinder."},
                {"pub_date", "2026-12-15T10:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", base + "/tivok.bin"}, {"signature", base64(sig)}}}}}};
  }

  fw::UpdaterConfig config() {
    fw::UpdaterConfig c;
    c.endpoint = base + "/latest.json";
    c.public_key = base64(pub);
    c.current_version = "1.0.30";
    c.target = "linux-x86_64";
    c.install_path = installed;
    c.fetch_manifest = fetch_update_manifest;
    c.verify = verify_minisign;
    c.release_name = "tivok-derizur";
    c.newer = semantic_version_newer;
    return c;
  }

  // Files beside the installed one that an install attempt left behind.
  std::vector<std::string> leftovers(const std::string& beside = "tivok-derizur") const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(beside + ".", 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }
};

std::string big_payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

TEST_F(Updater, OffersASignedNewerVersionAndInstallsItWithProgress) {
  for (bool without_length : {false, true}) {
    SCOPED_TRACE(without_length ? "chunked" : "with a length");
    chunked = without_length;
    const std::string bytes = big_payload(300000);
    publish("1.0.31", bytes);
    fw::Updater updater(config());
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok()) << offer.error();
    ASSERT_TRUE(offer.value().has_value());
    const json& o = *offer.value();
    EXPECT_EQ(o["version"], "1.0.31");
    EXPECT_EQ(o["currentVersion"], "1.0.30");
    EXPECT_EQ(o["body"], "Faster and kinder.");
    EXPECT_EQ(o["date"], "2026-12-15T10:00:00Z");
    EXPECT_EQ(o["rawJson"], manifest);

    std::vector<json> events;
    auto r = updater.download_and_install([&](const json& e) { events.push_back(e); });
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.front()["data"]["contentLength"], without_length ? json(nullptr) : json(bytes.size()));
    EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
    size_t received = 0;
    for (size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      received += events[i]["data"]["chunkLength"].get<size_t>();
    }
    EXPECT_EQ(received, bytes.size());
    EXPECT_GT(events.size(), 3u) << "a download of 300 kB reports more than once";
    EXPECT_EQ(read_file(installed), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(installed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::ofstream(installed, std::ios::binary) << "the running version";
  }
}

TEST_F(Updater, ReplacesNothingUnlessTheSignatureIsOurs) {
  make_key("other");
  struct Case {
    const char* what;
    std::function<void()> tamper;
  };
  const Case cases[] = {
      {"a flipped byte", [this] { payload[1234] ^= 0x20; }},
      {"a longer file", [this] { payload += "tail"; }},
      {"another key's signature",
       [this] {
         const std::string url = manifest["platforms"]["linux-x86_64"]["url"];
         write("tivok.bin", payload);
         manifest["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", base64(sign("other", "tivok.bin"))}};
       }},
      {"no signature text", [this] { manifest["platforms"]["linux-x86_64"]["signature"] = base64("untrusted comment: x\nnot a signature\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    publish("1.0.31", big_payload(5000));
    c.tamper();
    fw::Updater updater(config());
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok() && offer.value()) << (offer.ok() ? "no offer" : offer.error());
    std::vector<json> events;
    auto r = updater.download_and_install([&](const json& e) { events.push_back(e); });
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("is not signed by our key"), std::string::npos) << r.error();
    EXPECT_EQ(read_file(installed), "the running version");
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "no partial file is left beside the installed one";
  }
}

TEST_F(Updater, InstallsOnlyTheNewerReleaseItsSignatureNames) {
  // Genuine payloads of our key, each signed as some release, offered under a newer version.
  struct Case {
    const char* offered;
    const char* signed_as;  // the trusted comment; empty: the tool's own (time and file name)
    const char* error;
  };
  const Case cases[] = {
      {"99.0.1", "tivok-derizur 1.0.29", "the update 99.0.1 is not installed: its signature is for version 1.0.29"},
      {"1.0.31", "tivok-derizur 1.0.30", "the update 1.0.31 is not installed: its signature is for version 1.0.30"},
      {"1.0.31", "tivok-derizur 1.0.31-rc.1", "the update 1.0.31 is not installed: its signature is for version 1.0.31-rc.1"},
      {"1.0.31", "", "the update 1.0.31 is not installed: its signature names no version of tivok-derizur"},
      {"1.0.31", "other-app 1.0.31", "the update 1.0.31 is not installed: its signature names no version of tivok-derizur"},
      {"1.0.31", "tivok-derizur", "the update 1.0.31 is not installed: its signature names no version of tivok-derizur"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signed_as);
    publish(c.offered, big_payload(4000), "maker", c.signed_as[0] ? c.signed_as : "");
    if (!c.signed_as[0]) {
      write("tivok.bin", payload);
      manifest["platforms"]["linux-x86_64"]["signature"] = base64(sign("maker", "tivok.bin", false, ""));
    }
    fw::Updater updater(config());
    ASSERT_TRUE(updater.check().value().has_value());
    auto r = updater.download_and_install([](const json&) {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_file(installed), "the running version");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  // A release signed as what the manifest offers goes in, with more words after its version.
  publish("1.0.32", "new", "maker", "tivok-derizur 1.0.32 linux-x86_64");
  fw::Updater updater(config());
  ASSERT_TRUE(updater.check().value().has_value());
  auto r = updater.download_and_install([](const json&) {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(installed), "new");
}

TEST(UpdateAddress, OnlyHttpsOrTheParsedLoopbackHost) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://updates.example.org/derizur/latest.json", true},
      {"HTTPS://updates.example.org/x", true},
      {"http://127.0.0.1:8080/latest.json", true},
      {"HTTP://127.0.0.1:8080/latest.json", true},
      {"http://127.0.0.1/latest.json", true},
      {"http://127.0.0.1:1@127.0.0.2:8080/", false},
      {"http://127.0.0.1:8080@updates.example.org/", false},
      {"http://127.0.0.1.:8080/", false},
      {"http://127.0.0.1.evil.example:8080/", false},
      {"http://[::ffff:127.0.0.1]:8080/", false},
      {"http://127.0.0.2:8080/", false},
      {"http://127.0.0.1:99999/", false},
      {"http://updates.example.org/", false},
      {"ftp://127.0.0.1:21/", false},
      {"127.0.0.1:8080/latest.json", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fw::update_address_allowed(c.url), c.allowed) << c.url;
}

TEST_F(Updater, ADownloadBehindALoopbackLookingAddressIsRefused) {
  // The payload is served from 127.0.0.2; its address starts with "http://127.0.0.1:".
  httplib::Server other;
  other.Get("/tivok.bin", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  const int port = other.bind_to_any_port("127.0.0.2");
  ASSERT_GT(port, 0);
  std::thread serving([&] { other.listen_after_bind(); });
  while (!other.is_running()) std::this_thread::yield();
  publish("1.0.31", "from elsewhere");
  const std::string url = "http://127.0.0.1:1@127.0.0.2:" + std::to_string(port) + "/tivok.bin";
  manifest["platforms"]["linux-x86_64"]["url"] = url;
  fw::Updater updater(config());
  ASSERT_TRUE(updater.check().value().has_value());
  auto r = updater.download_and_install([](const json&) {});
  other.stop();
  serving.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "refusing to download the update from `" + url + "`: not https");
  EXPECT_EQ(read_file(installed), "the running version");
}

TEST_F(Updater, OffersNothingOldOrForeignAndInstallsOnlyWhatWasOffered) {
  publish("1.0.31", "new");
  fw::Updater updater(config());
  // Nothing checked yet: nothing to install.
  auto early = updater.download_and_install([](const json&) {});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "no update is on offer: check for one first");

  for (const char* version : {"1.0.30", "1.0.29", "1.0.30+rebuild", "not a version"}) {
    SCOPED_TRACE(version);
    manifest["version"] = version;
    auto offer = updater.check();
    ASSERT_TRUE(offer.ok()) << offer.error();
    EXPECT_FALSE(offer.value().has_value());
  }
  // An offer, then a check that finds nothing newer, withdraws it.
  manifest["version"] = "1.0.31";
  ASSERT_TRUE(updater.check().value().has_value());
  manifest["version"] = "1.0.30";
  ASSERT_FALSE(updater.check().value().has_value());
  EXPECT_FALSE(updater.download_and_install([](const json&) {}).ok());
  EXPECT_EQ(read_file(installed), "the running version");

  // A newer version without a download for this platform, and downloads from elsewhere.
  manifest = {{"version", "1.0.31"}, {"platforms", {{"windows-x86_64-nsis", {{"url", base + "/x"}, {"signature", "s"}}}}}};
  auto foreign = updater.check();
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), "the update manifest has no download for linux-x86_64");
  publish("1.0.31", "new");
  manifest["platforms"]["linux-x86_64"]["url"] = "http://example.org/tivok.bin";
  ASSERT_TRUE(updater.check().value().has_value());
  auto remote = updater.download_and_install([](const json&) {});
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error(), "refusing to download the update from `http://example.org/tivok.bin`: not https");

  // A signed download that cannot be put in place fails and leaves nothing behind.
  publish("1.0.31", "new");
  fw::UpdaterConfig blocked = config();
  blocked.install_path = dir / "app-folder";
  fs::create_directories(blocked.install_path / "inside");
  fw::Updater stuck(blocked);
  ASSERT_TRUE(stuck.check().value().has_value());
  auto failed = stuck.download_and_install([](const json&) {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("cannot install the update over " + blocked.install_path.string(), 0), 0u) << failed.error();
  EXPECT_EQ(leftovers("app-folder"), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(blocked.install_path / "inside"));
}

TEST_F(Updater, ThePagesOperationsAnswerAndReportProgressToTheCallingWindow) {
  publish("1.0.31", big_payload(200000));
  fw::App app;
  app.platform_ops().set_check([](std::string_view, std::string_view window) -> fw::Result<void> {
    if (window == "main") return {};
    return fw::err("no grant");
  });
  fw::AppBuilder builder;
  builder.plugin(fw::make_updater_plugin([this] { return config(); }));
  ASSERT_TRUE(builder.build(app).ok());
  std::vector<std::string> main_events, overlay_events;
  std::mutex mu;
  app.events().subscribe_window("main", [&](const std::string& name, const nlohmann::ordered_json& p) {
    std::lock_guard lock(mu);
    main_events.push_back(name + " " + p.value("event", ""));
  });
  app.events().subscribe_window("recording_overlay", [&](const std::string& name, const nlohmann::ordered_json&) {
    std::lock_guard lock(mu);
    overlay_events.push_back(name);
  });
  auto call = [&](const char* name, const char* window) {
    fw::Invocation inv;
    inv.name = name;
    inv.window = window;
    return app.invoke_and_wait(std::move(inv));
  };
  const fw::Answer check = call("plugin:updater|check", "main");
  ASSERT_TRUE(check.ok) << check.text;
  EXPECT_EQ(check.value()["version"], "1.0.31");
  EXPECT_TRUE(call("plugin:updater|download_and_install", "recording_overlay").refused);
  const fw::Answer install = call("plugin:updater|download_and_install", "main");
  ASSERT_TRUE(install.ok) << install.text;
  EXPECT_EQ(install.text, "null");
  EXPECT_EQ(read_file(installed), payload);
  std::lock_guard lock(mu);
  ASSERT_GE(main_events.size(), 3u);
  EXPECT_EQ(main_events.front(), "updater-download-progress Started");
  EXPECT_EQ(main_events.back(), "updater-download-progress Finished");
  EXPECT_TRUE(overlay_events.empty());

  // Nothing newer: the check answers null.
  manifest["version"] = "1.0.30";
  EXPECT_EQ(call("plugin:updater|check", "main").text, "null");
}

}  // namespace
