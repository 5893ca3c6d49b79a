// The embedded Metal library's twenty shards, assembled on Linux by the same script the Metal build
// runs: each self-contained, each opening with the shared prelude, no kernel in two shards.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the embed script once for each kernel source and checks the assembled texts as plain
// strings, with prefix comparisons and regular expressions. The suite setup fills static members
// that the tests share, so the script isn't run again for each test. Two tiny sources made in a
// temporary directory go through the same script, and their output serves as the expected opening
// of the shards. The order of this array matters, because one test compares it with the list in
// CMakeLists.txt.
const char * kShards[] = {"fa",       "mul_mv", "mul_mm", "quantize",        "softmax",   "norm", "unary",
                          "binbcast", "reduce", "tri",    "ssm",             "wkv",       "gated_delta_net",
                          "solve_tri", "rope",  "conv",   "upscale",         "argsort",   "pool", "misc"};
// Membership is checked both ways: these shards must open with the longer prelude, and the others
// must not.
const std::set<std::string> kQuantShards = {"fa", "mul_mv", "mul_mm", "quantize"};

// Binary mode keeps the bytes as they are, which the size and prefix checks rely on. A file that
// can't be opened gives an empty string, not an error.
std::string read(const fs::path & p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class MetalShards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory.
    // It has to be set before the first assemble call, which writes its output there.
    dir_ = fs::temp_directory_path() / ("metal-shards-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    for (const char * s : kShards) shards_[s] = assemble(fs::path(GGML_METAL_DIR) / "kernels" / (std::string(s) + ".metal"));
    // the preludes: what the script puts before a kernel that includes only the shared headers
    std::ofstream(dir_ / "plain.metal") << "#include \"common.h\"\n";
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the script reads it.
    std::ofstream(dir_ / "quant.metal") << "#include \"common.h\"\n#include \"dequantize.h\"\n";
    prelude_ = assemble(dir_ / "plain.metal");
    quant_prelude_ = assemble(dir_ / "quant.metal");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string assemble(const fs::path & src) {
    const fs::path out = dir_ / (src.stem().string() + ".out");
    const std::string cmd = "sh '" + std::string(GGML_METAL_DIR) + "/embed-shard.sh' '" + GGML_METAL_DIR + "' '" +
                            src.string() + "' '" + out.string() + "'";
    const int rc = std::system(cmd.c_str());
    // An EXPECT is used because the fatal ASSERT macros need a function returning void. A failed
    // script is reported with its command, and the setup carries on.
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
    return read(out);
  }

  static fs::path dir_;
  static std::map<std::string, std::string> shards_;
  static std::string prelude_, quant_prelude_;
};
fs::path MetalShards::dir_;
std::map<std::string, std::string> MetalShards::shards_;
std::string MetalShards::prelude_, MetalShards::quant_prelude_;

TEST_F(MetalShards, TheBuildListsTheTwentyInOrder) {
  const std::string cm = read(fs::path(GGML_METAL_DIR) / "CMakeLists.txt");
  const size_t a = cm.find("set(METALLIB_KERNEL_SOURCES");
  ASSERT_NE(a, std::string::npos);
  // Cuts from the set( call to the first closing parenthesis, so an entry in the list can't
  // contain one.
  const std::string list = cm.substr(a, cm.find(')', a) - a);
  std::vector<std::string> got;
  const std::regex item(R"(kernels/(\w+)\.metal)");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), item); it != std::sregex_iterator(); ++it)
    got.push_back((*it)[1]);
  // Comparing whole vectors catches a missing, extra or reordered entry.
  EXPECT_EQ(got, std::vector<std::string>(std::begin(kShards), std::end(kShards)));
  EXPECT_NE(cm.find("embed-shard.sh"), std::string::npos) << "the build assembles the shards with the script";
}

TEST_F(MetalShards, EachOpensWithTheSharedPrelude) {
  // Without a minimum size, an empty prelude would pass the prefix checks below, since every text
  // starts with the empty string.
  ASSERT_GT(prelude_.size(), 1000u);
  ASSERT_GT(quant_prelude_.size(), prelude_.size());
  EXPECT_EQ(quant_prelude_.compare(0, prelude_.size(), prelude_), 0) << "the longer prelude extends the shorter";
  size_t total = 0;
  for (const auto & [name, text] : shards_) {
    SCOPED_TRACE(name);
    const bool quant = kQuantShards.count(name) > 0;
    EXPECT_EQ(text.compare(0, prelude_.size(), prelude_), 0);
    EXPECT_EQ(text.compare(0, quant_prelude_.size(), quant_prelude_) == 0, quant);
    EXPECT_GT(text.size(), (quant ? quant_prelude_ : prelude_).size()) << "the kernels follow the prelude";
    total += text.size();
  }
  std::cout << "prelude " << prelude_.size() << " bytes, quantised-format prelude " << quant_prelude_.size()
            << " bytes, all shards " << total << " bytes\n";
  for (const char * s : kShards) std::cout << "  " << s << " " << shards_[s].size() << "\n";
}

TEST_F(MetalShards, AreSelfContained) {
  // Matches quoted includes only; system headers in angle brackets may remain.
  const std::regex local_include(R"re(#\s*include\s*"([^"]+)")re");
  for (const auto & [name, text] : shards_) {
    SCOPED_TRACE(name);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), local_include); it != std::sregex_iterator(); ++it)
      ADD_FAILURE() << "include left: " << (*it)[0];
    EXPECT_EQ(text.find("__embed_"), std::string::npos);
    EXPECT_EQ(text.find("#pragma once"), std::string::npos);
    // the inlined headers are there
    EXPECT_NE(text.find("ggml_metal_kargs"), std::string::npos);
    if (kQuantShards.count(name)) {
      EXPECT_NE(text.find("block_q4_0"), std::string::npos);
    }
  }
}

TEST_F(MetalShards, DefineEachKernelOnce) {
  const std::regex kernel_fn(R"(\bkernel\s+void\s+(\w+)\s*\()");
  const std::regex host_name(R"re(host_name\(\s*"(\w+)"\s*\))re");
  std::map<std::string, std::string> owner;
  int kernels = 0;
  for (const auto & [name, text] : shards_) {
    std::set<std::string> here;
    // A kernel can appear under its function name and under its host_name. The set counts a name
    // found both ways once for its shard.
    for (const std::regex * re : {&kernel_fn, &host_name})
      for (auto it = std::sregex_iterator(text.begin(), text.end(), *re); it != std::sregex_iterator(); ++it)
        here.insert((*it)[1]);
    for (const auto & k : here) {
      // emplace leaves an existing entry alone, so on a clash pos->second still names the shard
      // that had the kernel first.
      auto [pos, fresh] = owner.emplace(k, name);
      EXPECT_TRUE(fresh) << k << " in " << pos->second << " and " << name;
      ++kernels;
    }
    EXPECT_FALSE(here.empty()) << name;
  }
  EXPECT_NE(owner.find("kernel_soft_max_f32"), owner.end());
  EXPECT_EQ(owner["kernel_soft_max_f32"], "softmax");
  std::cout << kernels << " kernel names\n";
}

}  // namespace
