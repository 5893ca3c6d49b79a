// Every built-in family's tiny model, spoiled: each numeric key set to its type's extremes and a
// seeded run of random mutants (bytes of the head or the weights, header values), each loaded and,
// when it loads, run on a short clip in a child process (vocrin_mutant_runner). No mutant may crash
// or abort the process, hang, take more than kRssBoundMb of memory or fail for memory. Mutants
// that load and are then refused by their first run are counted and listed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mutants/family_rows.h"
#include "whisper/tiny_whisper.h"
#include "mutants/gguf_mutants.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

constexpr long kRssBoundMb = 1024;      // the peak resident size any mutant may reach
constexpr long kAddressLimitMb = 4096;  // the runner's address space: a runaway allocation fails
constexpr int kMutantSeconds = 120;     // a mutant without an answer by then hangs
constexpr uint32_t kSeed = 20261228;

using vocrin_mutants::Row;
using vocrin_mutants::kRows;

// The fuzz run (TIVOK_FUZZ set): every extreme of every key and a thousand random mutants; the
// short run: one extreme of each key (the extremes taken in turn) and 80 random mutants.
// TIVOK_MUTANTS sets the random ones.
bool fuzzing() { return std::getenv("TIVOK_FUZZ") != nullptr; }

int random_mutants() {
  const char* v = std::getenv("TIVOK_MUTANTS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fuzzing() ? 1000 : 80;
}

int extremes_per_value() { return fuzzing() ? 0 : 1; }

// What became of the mutants of one file.
struct Tally {
  int run = 0, loaded = 0, crashes = 0, aborts = 0, hangs = 0, over_rss = 0, out_of_memory = 0, late = 0;
  long peak_rss_kb = 0, slowest_ms = 0;
  std::vector<std::string> failures;  // the first few, with what the mutant changed
};

class FamilyMutants : public testing::TestWithParam<Row> {};

std::string row_name(const testing::TestParamInfo<Row>& info) { return info.param.arch; }

TEST(FamilyMutantRows, EveryBuiltInFamilyHasItsRow) {
  std::vector<std::string> missing;
#define VOCRIN_FAMILY(name, ns) missing.push_back(#name);
#define VOCRIN_ARCH(name)
#include "families.def"
#undef VOCRIN_FAMILY
#undef VOCRIN_ARCH
  for (const Row& r : kRows) std::erase(missing, std::string(r.arch));
  EXPECT_TRUE(missing.empty()) << "families without a mutant row: " << testing::PrintToString(missing);
}

TEST(FamilyMutantMaker, ReachesEveryKeyValueAndKeepsTheLength) {
  const std::string path = whisper_test::write_model("maker_whisper.gguf", {}, 8);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string base = ss.str();
  const vocrin_mutants::Head head = vocrin_mutants::parse_head(base);
  ASSERT_TRUE(head.ok);
  bool saw_vocab = false, saw_dims = false;
  for (const auto& v : head.values) {
    saw_vocab = saw_vocab || v.key == "stt.whisper.decoder.vocab_size";
    saw_dims = saw_dims || (v.tensor && v.key.find("<ne1>") != std::string::npos);
  }
  EXPECT_TRUE(saw_vocab && saw_dims);
  const vocrin_mutants::Mutants m(base, kSeed, 10);
  ASSERT_GT(m.n_fixed(), 0);
  for (int i = 0; i < m.size(); ++i) {
    const auto mutant = m.make(i);
    EXPECT_EQ(mutant.bytes.size(), base.size());
    EXPECT_NE(mutant.bytes, base) << i << ": " << mutant.what;
    EXPECT_EQ(mutant.bytes, m.make(i).bytes) << "mutant " << i << " is the same each time";
  }
}

TEST_P(FamilyMutants, NoMutantCrashesAbortsHangsOrExhaustsMemory) {
  const Row& row = GetParam();
  const std::string model = row.write();
  std::ifstream in(model, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const vocrin_mutants::Mutants mutants(ss.str(), kSeed, random_mutants(), extremes_per_value());
  ASSERT_TRUE(mutants.ok());
  // TIVOK_MUTANT_MODELS: a folder that keeps each family's unspoiled model, to replay a mutant
  // with `vocrin_mutant_runner <model> <seed> <random> <number> <scratch>`.
  if (const char* keep = std::getenv("TIVOK_MUTANT_MODELS"))
    std::ofstream(std::string(keep) + "/" + row.arch + ".gguf", std::ios::binary) << ss.str();
  const tivok::test::TempDir scratch;
  // TIVOK_MUTANT_RUNNER: a runner built on another library (to measure one before a change).
  const char* other = std::getenv("TIVOK_MUTANT_RUNNER");
  const std::string runner = other != nullptr ? other : std::string(TIVOK_BINARY_DIR) + "/tests/vocrin_mutant_runner";

  Tally t;
  int base_run = -2;
  // Refusals by the run of a model that loaded: counted and listed, not yet failures (a few header
  // values are still checked only by the run, against the clip).
  std::vector<std::string> late_list;
  auto late = [&](int i, int run) {
    if (late_list.size() < 10) late_list.push_back("#" + std::to_string(i) + " run status " + std::to_string(run) + ": " + mutants.make(i).what);
  };
  auto fail = [&](int i, const std::string& what) {
    if (t.failures.size() < 25) t.failures.push_back("#" + std::to_string(i) + " " + what + ": " + mutants.make(i).what);
  };
  int next = 0, again = -1;
  while (next < mutants.size()) {
    tivok::test::Child child(runner, {model, std::to_string(kSeed), std::to_string(random_mutants()),
                                      std::to_string(next), scratch.path.string(), std::to_string(kAddressLimitMb),
                                      std::to_string(extremes_per_value())});
    ASSERT_TRUE(child.started());
    size_t seen = 0;
    int current = -1;
    bool done = false;
    bool timed_out = false, restart = false;
    for (;;) {
      const auto asked = std::chrono::steady_clock::now();
      const bool line = child.read_until(
          [&](const std::string& out, const std::string&) { return out.find('\n', seen) != std::string::npos; },
          std::chrono::seconds(kMutantSeconds));
      if (!line) {
        timed_out = std::chrono::steady_clock::now() - asked >= std::chrono::seconds(kMutantSeconds);
        break;
      }
      const size_t nl = child.out.find('\n', seen);
      std::istringstream l(child.out.substr(seen, nl - seen));
      seen = nl + 1;
      std::string word;
      l >> word;
      if (word == "base") {
        int load = 0;
        l >> load >> base_run;
        ASSERT_EQ(load, 0) << row.arch << ": the unspoiled model does not load";
      } else if (word == "begin") {
        l >> current;
      } else if (word == "end") {
        int i = 0, load = 0, run = 0;
        long rss = 0, ms = 0;
        l >> i >> load >> run >> rss >> ms;
        ++t.run;
        t.peak_rss_kb = std::max(t.peak_rss_kb, rss);
        t.slowest_ms = std::max(t.slowest_ms, ms);
        if (load == 0) ++t.loaded;
        if (rss > kRssBoundMb * 1024) ++t.over_rss, fail(i, "peak RSS " + std::to_string(rss / 1024) + " MB");
        if (load == VOCRIN_STATUS_OUT_OF_MEMORY || run == VOCRIN_STATUS_OUT_OF_MEMORY)
          ++t.out_of_memory, fail(i, "out of memory (load " + std::to_string(load) + ", run " + std::to_string(run) + ")");
        else if (load == 0 && run != 0 && run != base_run)
          ++t.late, late(i, run);
        current = -1;
        next = i + 1;
      } else if (word == "again") {
        int i = 0;
        l >> i;
        if (i == again) FAIL() << row.arch << ": a fresh runner cannot write mutant " << i << ": " << child.err;
        again = next = i;
        restart = true;
        break;
      } else if (word == "done") {
        done = true;
        break;
      }
    }
    if (done) break;
    if (restart) continue;
    if (current < 0) {
      // No mutant under way: the runner itself failed to start or to read the file.
      const int status = child.wait();
      FAIL() << row.arch << ": the runner ended with " << status << " outside a mutant: " << child.err;
    }
    const std::optional<int> status = timed_out ? child.exited() : std::optional<int>(child.wait());
    ++t.run;
    if (!status) {
      ++t.hangs, fail(current, "no answer in " + std::to_string(kMutantSeconds) + " s");
    } else {
      const int s = *status;
      const std::string tail = child.err.size() > 300 ? child.err.substr(child.err.size() - 300) : child.err;
      if (s == 128 + SIGABRT) ++t.aborts, fail(current, "abort: " + tail);
      else ++t.crashes, fail(current, "ended with " + std::to_string(s) + ": " + tail);
    }
    next = current + 1;
  }

  std::printf("%s: %d mutants, %d loaded, %d crashes, %d aborts, %d hangs, %d over %ld MB, %d out of memory, "
              "%d refused by the run only; peak RSS %ld MB, slowest %ld ms\n",
              row.arch, t.run, t.loaded, t.crashes, t.aborts, t.hangs, t.over_rss, kRssBoundMb, t.out_of_memory,
              t.late, t.peak_rss_kb / 1024, t.slowest_ms);
  std::string failures;
  for (const std::string& f : t.failures) failures += "\n  " + f;
  for (const std::string& f : late_list) std::printf("  refused by the run only: %s\n", f.c_str());
  EXPECT_EQ(t.crashes + t.aborts + t.hangs + t.over_rss + t.out_of_memory, 0) << row.arch << failures;
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, FamilyMutants, testing::ValuesIn(kRows), row_name);

}  // namespace
