// The embedded asset table: its hash, its perfect-hash index over the fixture folder, decoding,
// content types and the serving rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "fw/assets.h"
#include "fw/siphash.h"

fw::AssetTable test_web_assets();

namespace {

namespace fs = std::filesystem;
const fs::path kFixture = fs::path(TIVOK_SOURCE_DIR) / "tests/fixtures/web";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> fixture_keys() {
  std::vector<std::string> keys;
  for (auto& e : fs::recursive_directory_iterator(kFixture))
    if (e.is_regular_file()) keys.push_back("/" + fs::relative(e.path(), kFixture).generic_string());
  return keys;
}

TEST(SipHash, MatchesTheReferenceVectors) {
  // The reference implementation's vectors: key 00..0f, messages 00, 00 01, ... (first entries).
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  fw::Hash128 empty = fw::siphash128<2, 4>(k0, k1, "");
  EXPECT_EQ(empty.h1, 0xe6a825ba047f81a3ULL);
  EXPECT_EQ(empty.h2, 0x930255c71472f66dULL);
  // Different round counts and keys give different hashes.
  const auto one_three = fw::siphash128<1, 3>(k0, k1, "");
  EXPECT_NE(one_three.h1, empty.h1);
  const auto key1 = fw::siphash128<1, 3>(0, 1, "/index.html"), key2 = fw::siphash128<1, 3>(0, 2, "/index.html");
  EXPECT_NE(key1.h1, key2.h1);
}

TEST(AssetTable, FindsEveryKeyAndNoOther) {
  fw::AssetTable table = test_web_assets();
  auto keys = fixture_keys();
  ASSERT_EQ(table.slots.size(), keys.size());
  EXPECT_EQ(table.displacements.size(), (keys.size() + 4) / 5);
  for (const auto& key : keys) {
    const fw::AssetSlot* slot = fw::find_asset(table, key);
    ASSERT_NE(slot, nullptr) << key;
    EXPECT_EQ(std::string(slot->key, slot->key_len), key);
    auto bytes = fw::decode_asset(*slot);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, read_file(kFixture / key.substr(1))) << key;
  }
  using namespace std::string_view_literals;
  for (std::string_view absent : {"/INDEX.html"sv, "/index.htm"sv, "index.html"sv, "/index.html/"sv, ""sv,
                                  "/assets/app.js\0x"sv, "/assets/App.js"sv, "/assets"sv})
    EXPECT_EQ(fw::find_asset(table, absent), nullptr) << absent;
  EXPECT_EQ(fw::find_asset(fw::AssetTable{}, "/index.html"), nullptr);
}

TEST(AssetTable, TheBrotliToolDecodesEveryStoredValue) {
  fw::AssetTable table = test_web_assets();
  const fs::path dir = fs::temp_directory_path() / ("tivok-br-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const fw::AssetSlot& slot : table.slots) {
    const std::string key(slot.key, slot.key_len);
    const fs::path packed = dir / "value.br", plain = dir / "value";
    std::ofstream(packed, std::ios::binary).write(reinterpret_cast<const char*>(slot.value), slot.value_len);
    const std::string cmd = "brotli -d -f -o '" + plain.string() + "' '" + packed.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << key;
    EXPECT_EQ(read_file(plain), read_file(kFixture / key.substr(1))) << key;
  }
  fs::remove_all(dir);
}

TEST(AssetTable, DamagedValuesDoNotDecode) {
  fw::AssetTable table = test_web_assets();
  const fw::AssetSlot* js = fw::find_asset(table, "/assets/app.js");
  ASSERT_NE(js, nullptr);
  std::vector<uint8_t> bytes(js->value, js->value + js->value_len);
  auto with = [&](std::vector<uint8_t> b) { return fw::decode_asset(fw::AssetSlot{js->key, js->key_len, b.data(), b.size()}); };
  auto truncated = bytes;
  truncated.resize(bytes.size() / 2);
  EXPECT_FALSE(with(truncated));
  auto trailing = bytes;
  trailing.push_back(0x42);
  EXPECT_FALSE(with(trailing));
  EXPECT_FALSE(with({0xff, 0xff, 0xff, 0xff}));
  EXPECT_TRUE(with(bytes));
}

TEST(AssetTable, ContentTypeBySignatureThenExtension) {
  struct Case {
    const char* path;
    std::string content;
    const char* type;
  };
  const Case cases[] = {
      {"/a/face.woff2", std::string("wOF2\0\1", 6), "application/font-woff"},
      {"/a/face.woff", std::string("wOFF\0\1", 6), "application/font-woff"},
      {"/a/pic.dat", "\x89PNG\r\n\x1a\nxx", "image/png"},
      {"/a/pic.svg", "\x89PNG\r\n\x1a\nxx", "image/svg+xml"},  // never sniffed
      {"/a/main.js", "export {}", "text/javascript"},
      {"/a/main.mjs", "export {}", "text/javascript"},
      {"/a/main.css", "body{}", "text/css"},
      {"/a/data.json", "{}", "application/json"},
      {"/a/data.jsonld", "{}", "application/ld+json"},
      {"/a/list.csv", "a,b", "text/csv"},
      {"/a/x.ico", "abc", "image/vnd.microsoft.icon"},
      {"/a/readme.txt", "hi", "text/plain"},
      {"/a/page.html", "<p>", "text/html"},
      {"/a/odd.xyz", "hi", "text/html"},
      {"/a/noext", "hi", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::asset_content_type(c.path, c.content), c.type) << c.path;
}

struct Served {
  const char* target;
  int status;
  const char* file;  // fixture file served, or nullptr
};

TEST(AssetServing, PathsAndFallBacks) {
  fw::AssetTable table = test_web_assets();
  const std::string index = read_file(kFixture / "index.html");
  const Served cases[] = {
      {"/", 200, "index.html"},
      {"", 200, "index.html"},
      {"/index.html", 200, "index.html"},
      {"/src/overlay/", 200, "src/overlay/index.html"},
      {"/src/overlay", 200, "src/overlay/index.html"},
      {"/src/overlay/index", 200, "src/overlay/index.html"},  // the ".html" fall-back
      {"/settings", 200, "index.html"},
      {"/Index.html", 200, "index.html"},  // case differs: not found, so the main page
      {"/assets/main.css?v=3#top", 200, "assets/main.css"},
      {"/assets/%6Dain.css", 200, "assets/main.css"},
      {"/assets/face.woff2", 200, "assets/face.woff2"},
  };
  for (const auto& c : cases) {
    fw::AssetResponse r = fw::serve_asset(table, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, read_file(kFixture / c.file)) << c.target;
  }
  EXPECT_EQ(fw::serve_asset(table, "/assets/face.woff2").content_type, "application/font-woff");
  EXPECT_EQ(fw::serve_asset(table, "/assets/app.js").content_type, "text/javascript");
  EXPECT_EQ(fw::serve_asset(table, "/settings").content_type, "text/html");
  EXPECT_EQ(fw::serve_asset(table, "/assets/icon.svg").content_type, "image/svg+xml");
}

TEST(AssetServing, TheMissingPageLogsItsFallBack) {
  std::vector<std::string> lines;
  int id = fw::log::add_output([&](const fw::log::Record& r, const std::string&) { lines.emplace_back(r.message); });
  fw::serve_asset(test_web_assets(), "/settings");
  fw::log::remove_output(id);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Asset `settings` not found; fallback to index.html"), lines.end());
}

TEST(AssetServing, MissingIndexAndCorruptFilesAnswer500) {
  fw::AssetTable table = test_web_assets();
  std::vector<fw::AssetSlot> slots(table.slots.begin(), table.slots.end());
  const std::vector<uint8_t> junk{0xff, 0xfe, 0xfd, 0xfc, 0xfb};

  // A corrupt stylesheet is an error, not the main page in its place.
  auto damaged = slots;
  for (auto& s : damaged)
    if (std::string_view(s.key, s.key_len) == "/assets/main.css") s.value = junk.data(), s.value_len = junk.size();
  fw::AssetTable bad{table.hash_key, table.displacements, damaged};
  fw::AssetResponse css = fw::serve_asset(bad, "/assets/main.css");
  EXPECT_EQ(css.status, 500);
  EXPECT_EQ(css.content_type, "text/plain");
  EXPECT_EQ(css.body, "asset corrupt: assets/main.css");
  EXPECT_EQ(fw::serve_asset(bad, "/").status, 200);

  // Without a main page, a missing file has nothing to fall back to.
  auto no_index = slots;
  for (auto& s : no_index)
    if (std::string_view(s.key, s.key_len) == "/index.html") s.key = "/gone.html", s.key_len = 10;
  fw::AssetTable empty{table.hash_key, table.displacements, no_index};
  fw::AssetResponse missing = fw::serve_asset(empty, "/settings");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "asset not found: settings");
  EXPECT_EQ(fw::serve_asset(empty, "/assets/main.css").status, 200);
}

}  // namespace

namespace {

TEST(AssetServing, WindowsStayOnTheirOrigin) {
  const char* page = "http://127.0.0.1:41234/?token=abc";
  for (const char* ok : {"http://127.0.0.1:41234/", "http://127.0.0.1:41234/src/overlay/index.html", "HTTP://127.0.0.1:41234/x"})
    EXPECT_TRUE(fw::navigation_allowed(page, ok)) << ok;
  for (const char* no : {"http://127.0.0.1:41235/", "https://127.0.0.1:41234/", "http://127.0.0.1:41234@evil.example/",
                         "http://127.0.0.1", "https://example.org/", "file:///etc/passwd", "javascript:alert(1)", ""})
    EXPECT_FALSE(fw::navigation_allowed(page, no)) << no;
}

}  // namespace
