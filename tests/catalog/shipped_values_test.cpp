// The tables shipped in the program hold no invented sizes or digests: an exact size is not a
// round or a repeated figure, a digest is 64 lower-case hexadecimal digits without a pattern, and
// a value that is not known is absent. The real digests pinned in scripts/deps.lock pass the same
// checks.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "llm/model_catalog.h"
#include "tivok/files/speaker_models.h"

namespace tivok {
namespace {

// Why `digest` looks made up, or empty when it looks like a real SHA-256.
std::string digest_flaw(const std::string& digest) {
  if (!std::regex_match(digest, std::regex("[0-9a-f]{64}"))) return "not 64 lower-case hexadecimal digits";
  std::set<char> distinct(digest.begin(), digest.end());
  if (distinct.size() < 10) return "too few distinct digits";
  for (size_t i = 0; i + 8 <= digest.size(); ++i)
    if (digest.find(digest.substr(i, 8), i + 1) != std::string::npos) return "a repeated run of 8 digits";
  size_t run = 1;
  for (size_t i = 1; i < digest.size(); ++i) {
    const bool letter = digest[i] >= 'a', before = digest[i - 1] >= 'a';
    run = letter != before ? run + 1 : 1;
    if (run > 20) return "letters and figures alternating for more than 20 digits";
  }
  return {};
}

// Why an exact size looks made up: a round figure.
std::string size_flaw(uint64_t bytes) {
  if (bytes == 0) return "zero";
  if (bytes % 1000 == 0) return "a multiple of 1000";
  if (bytes % 65536 == 0) return "a multiple of 64 KiB";
  return {};
}

struct Value {
  std::string where;
  uint64_t bytes;
};

// Exact sizes of one table: none round, and no ending of six figures shared by three files.
void expect_plausible_sizes(const std::vector<Value>& sizes) {
  std::map<uint64_t, std::vector<std::string>> endings;
  for (const auto& v : sizes) {
    EXPECT_EQ(size_flaw(v.bytes), "") << v.where << ": " << v.bytes;
    endings[v.bytes % 1000000].push_back(v.where);
  }
  for (const auto& [ending, files] : endings)
    EXPECT_LT(files.size(), 3u) << files.size() << " sizes end in " << ending << ", the first " << files.front();
}

TEST(ShippedValues, TheChecksFlagMadeUpValuesAndPassRealDigests) {
  for (const char* fake : {"6f1d0c1fe7f7a5b8e1c3f5d0a2b4c6d8e0f1a3b5c7d9e1f3a5b7c9d1e3f5a7b9",
                           "0b2d4f6a8c0e2a4c6e8a0c2e4a6c8e0a2c4e6a8c0e2a4c6e8a0c2e4a6c8e0a2c",
                           "4e1c8b3a9f0d2e6b7c5a1f8e3d9b0c4a6e2f7d1b8c3a5e9f0d4b6a2c7e1f3d5b",
                           "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                           "AA1BB5FA261EA68DE05DD53EFBBA210CD7ADF2D2850F4C3A201054C74CC78040", "abc"})
    EXPECT_NE(digest_flaw(fake), "") << fake;
  std::ifstream lock(TIVOK_SOURCE_DIR "/scripts/deps.lock");
  std::string line;
  int real = 0;
  std::smatch m;
  while (std::getline(lock, line))
    if (std::regex_search(line, m, std::regex("\\b[0-9a-f]{64}\\b"))) {
      EXPECT_EQ(digest_flaw(m.str()), "") << line;
      ++real;
    }
  EXPECT_GE(real, 3);
  for (uint64_t round : {364000000ull, 1048576ull * 347, 0ull}) EXPECT_NE(size_flaw(round), "") << round;
  EXPECT_EQ(size_flaw(739508576), "");
  // The old catalog's sizes all ended in the same six figures.
  std::vector<Value> patterned{{"a", 364194304}, {"b", 430194304}, {"c", 496194304}};
  EXPECT_NONFATAL_FAILURE(expect_plausible_sizes(patterned), "sizes end in 194304");
}

TEST(ShippedValues, TheSpeechCatalogKnowsOnlyRealSizesAndDigests) {
  auto parsed = parse_catalog(embedded_catalog_json());
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  std::vector<Value> sizes;
  size_t estimates = 0;
  for (const auto& model : parsed->models) {
    for (const auto& f : model.files) {
      const std::string where = model.id + "/" + f.filename;
      if (f.sha256) {
        EXPECT_EQ(digest_flaw(*f.sha256), "") << where;
      }
      if (f.size_bytes) {
        sizes.push_back({where, *f.size_bytes});
      } else {
        EXPECT_TRUE(f.approx_size_mb) << where;
        ++estimates;
      }
    }
  }
  expect_plausible_sizes(sizes);
  EXPECT_GT(estimates, 0u);
}

TEST(ShippedValues, TheFormatterEditAndSpeakerModelsKnowOnlyRealSizesAndDigests) {
  std::vector<Value> sizes;
  std::vector<download::ModelSpec> specs = download::load_model_catalog().models;
  for (auto s : diarize::model_specs()) specs.push_back(s);
  for (const auto& spec : specs) {
    if (!spec.sha256.empty()) {
      EXPECT_EQ(digest_flaw(spec.sha256), "") << spec.filename;
    }
    sizes.push_back({spec.filename, spec.size_bytes});
  }
  EXPECT_EQ(specs.size(), 5u);
  expect_plausible_sizes(sizes);
}

}  // namespace
}  // namespace tivok
