// The updater's signature check against key pairs and signatures made by the minisign tool, and
// the manifest fetch from a local server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gen/app_context.h"
#include "gen/update_check.h"
#include "minisign_keys.h"

namespace {

using minisign_test::base64;
using minisign_test::Minisign;
using minisign_test::read_file;
namespace fs = std::filesystem;

TEST_F(Minisign, AcceptsAFileSignedWithTheKey) {
  const std::string pub = make_key("maker");
  const std::string data = write("update.tar.gz", std::string("archive bytes \0\x01\x02", 17));
  const std::string prehashed = sign("maker", "update.tar.gz");
  // The configured form (base64 of the key file), with the manifest's base64 signature and the plain text.
  auto answered = verify_minisign(base64(pub), data, base64(prehashed));
  ASSERT_TRUE(answered.ok()) << answered.error();
  EXPECT_EQ(answered.value(), "tivok-derizur 1.0.31") << "the answer is the signed trusted comment";
  EXPECT_TRUE(verify_minisign(pub, data, prehashed).ok());
  const std::string legacy = sign("maker", "update.tar.gz", true);
  auto r = verify_minisign(base64(pub), data, legacy);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
}

TEST_F(Minisign, RefusesFlippedBytesAndOtherKeys) {
  const std::string pub = make_key("maker");
  make_key("other");
  const std::string data = write("update.tar.gz", "archive bytes of the new version");
  const std::string sig = sign("maker", "update.tar.gz");

  for (size_t at : {size_t(0), data.size() / 2, data.size() - 1}) {
    std::string flipped = data;
    flipped[at] ^= 0x01;
    EXPECT_FALSE(verify_minisign(base64(pub), flipped, sig).ok()) << at;
  }
  EXPECT_FALSE(verify_minisign(base64(pub), data + "x", sig).ok());

  const std::string foreign = sign("other", "update.tar.gz");
  auto r = verify_minisign(base64(pub), data, foreign);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the update was signed with another key");

  // The same key id but a damaged signature or trusted comment.
  std::string bad_comment = sig;
  bad_comment.replace(bad_comment.find("tivok-derizur 1.0.31"), 20, "tivok-derizur 9.9.99");
  EXPECT_FALSE(verify_minisign(base64(pub), data, bad_comment).ok());
  EXPECT_FALSE(verify_minisign(base64(pub), data, "").ok());
  EXPECT_FALSE(verify_minisign("", data, sig).ok());
}

TEST_F(Minisign, TheConfiguredKeyIsAMinisignPublicKey) {
  AppContext c = build_app_context({});
  const auto& updater = c.config.plugins.at("updater");
  const std::string key = updater.at("pubkey");
  EXPECT_EQ(key.size(), 152u);
  // It parses as a key: a signature by another key is refused for the key id, not the format.
  make_key("other");
  const std::string data = write("f", "x");
  auto r = verify_minisign(key, data, sign("other", "f"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the update was signed with another key");
}

TEST(UpdateManifest, FetchesAndChecksTheManifest) {
  httplib::Server server;
  server.Get("/derizur/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"1.0.31","platforms":{}})", "application/json");
  });
  server.Get("/bad.json", [](const httplib::Request&, httplib::Response& res) { res.set_content("[1,2", "application/json"); });
  server.Get("/nover.json", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto ok = fetch_update_manifest(base + "/derizur/latest.json");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.value()["version"], "1.0.31");
  EXPECT_FALSE(fetch_update_manifest(base + "/bad.json").ok());
  EXPECT_FALSE(fetch_update_manifest(base + "/nover.json").ok());
  auto missing = fetch_update_manifest(base + "/missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "the update manifest answered HTTP 404");
  EXPECT_FALSE(fetch_update_manifest("http://example.org/derizur/latest.json").ok());
  server.stop();
  t.join();
}

TEST(AppContext, HoldsTheConfiguration) {
  AppContext c = build_app_context({});
  EXPECT_EQ(c.config.product_name, "Tivok Derizur");
  EXPECT_EQ(c.config.main_binary_name, "tivok-derizur");
  EXPECT_TRUE(c.config.windows.empty());
  EXPECT_EQ(c.package.version.major, 1u);
  EXPECT_EQ(c.package.version.minor, 0u);
  EXPECT_EQ(c.package.version.patch, 30u);
  EXPECT_TRUE(c.package.version.pre.empty() && c.package.version.build.empty());
  ASSERT_EQ(c.config.plugins.size(), 1u);
  const auto& endpoints = c.config.plugins.at("updater").at("endpoints");
  ASSERT_EQ(endpoints.size(), 1u);
  const std::string endpoint = endpoints[0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_EQ(endpoint.substr(endpoint.size() - 20), "/derizur/latest.json");
  EXPECT_EQ(c.default_window_icon.size(), 4096u);
  ASSERT_TRUE(c.config.content_security_policy);
  EXPECT_NE(c.config.content_security_policy->find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(c.config.asset_scope.allow, std::vector<std::string>{"$APPDATA/recordings/*"});
  EXPECT_FALSE(parse_semantic_version("1.0"));
  EXPECT_FALSE(parse_semantic_version("01.0.3"));
  EXPECT_EQ(parse_semantic_version("1.2.3-rc.1+b5")->pre, "rc.1");
}

}  // namespace
