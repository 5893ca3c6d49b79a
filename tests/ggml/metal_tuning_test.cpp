// The Metal back end's flash-attention vector tuning, device-family tokens and the functions its
// registry hands out by name, compiled for Linux.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ggml-backend-impl.h"
#include "ggml-metal-fusion.h"
#include "ggml-metal-tuning.h"
#include "ggml-metal.h"

// Checks how a flash-attention shape is picked from the device, the K type, the head sizes and the
// two lengths, then checks the same functions as reached through the backend registry. A pick
// takes an override first, then an exact table row, then a default row, then the baseline. The
// override and the device's fusion record outlive a single test, so tests that change them put
// them back. Fusion switches that come from the environment are checked in child processes, which
// rerun this binary and exit before any test starts.
extern char ** environ;

namespace {

using namespace ggml_metal_tuning;

// Packs the pair the way the picker returns it, with nqptg in the low byte and nwg in the high
// byte: shape(2, 4) is 2 | (4 << 8) = 0x0402. nqptg must stay below 256 or it would spill into
// nwg.
uint16_t shape(int nqptg, int nwg) { return static_cast<uint16_t>(nqptg | (nwg << 8)); }

// an ne11 / ne01 that falls in the given bucket
int64_t ne11_of(int bucket) { return bucket == 0 ? 512 : bucket == 1 ? 2000 : bucket == 2 ? 9000 : 40000; }
// Buckets 0 to 3 hold the lengths 1 to 4, and bucket 4 starts at 5, so adding one always lands in
// the wanted bucket.
int64_t ne01_of(int bucket) { return bucket + 1; }

TEST(MetalTuning, BucketsSplitTheLengths) {
  // The values sit on both sides of each edge: 1023 is still bucket 0 while 1024 is bucket 1, and
  // likewise at 4096 and 16384.
  const std::pair<int64_t, int> ne11[] = {{0, 0},     {1023, 0},  {1024, 1},  {4095, 1},
                                          {4096, 2},  {16383, 2}, {16384, 3}, {1 << 22, 3}};
  for (auto [n, b] : ne11) EXPECT_EQ(fa_vec_ne11_bucket(n), b) << "ne11 " << n;
  const std::pair<int64_t, int> ne01[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {64, 4}};
  for (auto [n, b] : ne01) EXPECT_EQ(fa_vec_ne01_bucket(n), b) << "ne01 " << n;
}

TEST(MetalTuning, BaselineFollowsTheHeadSizes) {
  const std::tuple<int, int, int> cases[] = {{32, 32, 4},   {64, 64, 2},   {96, 64, 4},   {96, 96, 4},
                                             {128, 128, 1}, {192, 128, 2}, {192, 192, 2}, {256, 256, 1},
                                             {320, 256, 2}, {512, 512, 1}, {576, 512, 2}, {128, 64, 4},
                                             {80, 80, 4}};
  // Length 9000 falls in bucket 2, which the table may cover, so it is the generic device and not
  // a short length that leads to the baseline here.
  for (auto [dk, dv, nwg] : cases) {
    EXPECT_EQ(fa_vec_baseline_ne(dk, dv), nwg) << dk << "x" << dv;
    // a device without rows gets the baseline, one query row per threadgroup
    EXPECT_EQ(ggml_metal_fa_vec_nwg(GGML_METAL_DEVICE_GENERIC, GGML_TYPE_F16, dk, dv, 9000, 1), shape(1, nwg));
  }
}

TEST(MetalTuning, TableRowsAreDistinctAndLegal) {
  size_t n = 0;
  const fa_vec_entry_t * t = fa_vec_table(&n);
  ASSERT_GT(n, 0u);
  const std::set<int> types = {GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1,
                               GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0};
  const std::set<std::pair<int, int>> heads = {{32, 32},   {64, 64},   {96, 96},   {128, 128}, {192, 128},
                                               {192, 192}, {256, 256}, {320, 256}, {512, 512}, {576, 512}};
  // Keys are compared as raw bytes, so padding in the key type, if it had any, would count as part
  // of the key.
  std::set<std::vector<uint8_t>> keys;
  for (size_t i = 0; i < n; ++i) {
    const auto & k = t[i].key;
    SCOPED_TRACE("row " + std::to_string(i));
    const uint8_t * raw = reinterpret_cast<const uint8_t *>(&k);
    EXPECT_TRUE(keys.insert(std::vector<uint8_t>(raw, raw + sizeof(k))).second) << "duplicate key";
    EXPECT_GT(k.device_id, GGML_METAL_DEVICE_GENERIC);
    EXPECT_LE(k.device_id, GGML_METAL_DEVICE_A18_PRO);
    EXPECT_TRUE(types.count(k.dtype)) << "K type " << int(k.dtype);
    EXPECT_TRUE(heads.count({k.dk, k.dv})) << k.dk << "x" << k.dv;
    // A default row names a group of ne01 buckets, not a single one: 0 stands for bucket 0 alone,
    // and 1 stands for buckets 1 to 4. Other values would have no meaning to the lookup test
    // below.
    if (k.ne11_b == FA_VEC_NE11_DEFAULT) {
      EXPECT_TRUE(k.ne01_b == 0 || k.ne01_b == 1) << "default row for ne01 bucket " << int(k.ne01_b);
    } else {
      EXPECT_GE(k.ne11_b, 1) << "short KV never reaches the table";
      EXPECT_LE(k.ne11_b, 3);
      EXPECT_GE(k.ne01_b, 0);
      EXPECT_LE(k.ne01_b, 4);
    }
    const int q = t[i].cfg.Q, ne = t[i].cfg.NE;
    EXPECT_TRUE(q == 1 || q == 2 || q == 4) << "nqptg " << q;
    // The permitted nwg values depend on the head sizes, so the list is fetched again for each
    // row.
    const auto legal = fa_vec_legal_ne(k.dk, k.dv);
    EXPECT_NE(std::find(legal.begin(), legal.end(), ne), legal.end()) << "nwg " << ne;
  }
}

// every row is reachable: an exact row for its own buckets, a default row for the buckets of its
// domain that have no exact row; the same fields on another device or with short KV give the baseline
TEST(MetalTuning, LookupTakesExactRowThenDomainDefaultThenBaseline) {
  size_t n = 0;
  const fa_vec_entry_t * t = fa_vec_table(&n);
  // Tells whether a row exists for k's device, type and head sizes at the given buckets. The
  // default-row checks need this, because an exact row takes precedence there.
  auto has_exact = [&](const fa_vec_key_t & k, int b11, int b01) {
    for (size_t i = 0; i < n; ++i) {
      const auto & o = t[i].key;
      if (o.device_id == k.device_id && o.dtype == k.dtype && o.dk == k.dk && o.dv == k.dv && o.ne11_b == b11 &&
          o.ne01_b == b01)
        return true;
    }
    return false;
  };
  int exact = 0, defaults = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto & k = t[i].key;
    const uint16_t want = shape(t[i].cfg.Q, t[i].cfg.NE);
    const uint16_t base = shape(1, fa_vec_baseline_ne(k.dk, k.dv));
    if (k.ne11_b != FA_VEC_NE11_DEFAULT) {
      EXPECT_EQ(ggml_metal_fa_vec_nwg(k.device_id, k.dtype, k.dk, k.dv, ne11_of(k.ne11_b), ne01_of(k.ne01_b)), want)
          << "exact row " << i;
      // 1023 is the longest length in bucket 0, so even a device and type with a row of their own
      // must fall back to the baseline.
      EXPECT_EQ(ggml_metal_fa_vec_nwg(k.device_id, k.dtype, k.dk, k.dv, 1023, ne01_of(k.ne01_b)), base)
          << "ne11 1023 uses the baseline, row " << i;
      ++exact;
      continue;
    }
    // A default row with ne01_b 1 is tried at up to 3 x 4 = 12 bucket pairs, and one with ne01_b 0
    // at up to 3. Pairs that have an exact row are skipped.
    const std::vector<int> domain = k.ne01_b == 0 ? std::vector<int>{0} : std::vector<int>{1, 2, 3, 4};
    for (int b11 = 1; b11 <= 3; ++b11) {
      for (int b01 : domain) {
        if (has_exact(k, b11, b01)) continue;
        EXPECT_EQ(ggml_metal_fa_vec_nwg(k.device_id, k.dtype, k.dk, k.dv, ne11_of(b11), ne01_of(b01)), want)
            << "default row " << i << " at buckets " << b11 << "/" << b01;
        ++defaults;
      }
    }
    // no fallback to another device of the family
    EXPECT_EQ(ggml_metal_fa_vec_nwg(GGML_METAL_DEVICE_GENERIC, k.dtype, k.dk, k.dv, ne11_of(2), ne01_of(domain[0])),
              base);
  }
  // Both counters must end above zero; otherwise the loop could pass without having tried one of
  // the two kinds of row.
  EXPECT_GT(exact, 0);
  EXPECT_GT(defaults, 0);
}

TEST(MetalTuning, OverrideWinsUntilCleared) {
  // The override applies even at length 1023, where the table isn't consulted. The three cases
  // cover different head sizes and length buckets, and all must give shape(2, 4).
  fa_vec_set_override({2, 4});
  for (auto [dk, ne11, ne01] : {std::tuple<int, int64_t, int64_t>{128, 1023, 1}, {576, 40000, 5}, {64, 9000, 2}})
    EXPECT_EQ(ggml_metal_fa_vec_nwg(GGML_METAL_DEVICE_M3, GGML_TYPE_F16, dk, dk == 576 ? 512 : dk, ne11, ne01),
              shape(2, 4));
  // The override isn't tied to this test, so leaving it set would change the results of later
  // ones. Once it is cleared, 128x128 at length 1023 is back to its baseline, shape(1, 1).
  fa_vec_clear_override();
  EXPECT_EQ(ggml_metal_fa_vec_nwg(GGML_METAL_DEVICE_M3, GGML_TYPE_F16, 128, 128, 1023, 1), shape(1, 1));
}

TEST(MetalTuning, OverrideSetWhileAnotherThreadPicks) {
  // the reader sees either the whole override or none of it, never the flag without its value
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      // Even rounds set {2, 4} and odd rounds {4, 2}. A read that mixed two overrides would show
      // up as shape(2, 2) or shape(4, 4), which the reader rejects.
      fa_vec_set_override({(int8_t)(i % 2 ? 4 : 2), (int8_t)(i % 2 ? 2 : 4)});
      fa_vec_clear_override();
    }
    done = true;
  });
  int seen = 0;
  // The second condition ensures at least one read even if the writer finishes before this loop
  // begins.
  while (!done || seen == 0) {
    const uint16_t s = ggml_metal_fa_vec_nwg(GGML_METAL_DEVICE_GENERIC, GGML_TYPE_F16, 128, 128, 512, 1);
    ASSERT_TRUE(s == shape(1, 1) || s == shape(2, 4) || s == shape(4, 2)) << std::hex << s;
    ++seen;
  }
  writer.join();
  // After the join, the writer's last action was a clear, so the baseline must be back for good.
  EXPECT_EQ(ggml_metal_fa_vec_nwg(GGML_METAL_DEVICE_GENERIC, GGML_TYPE_F16, 128, 128, 512, 1), shape(1, 1));
}

TEST(MetalTuning, DeviceNamesGiveTokens) {
  // A name must match in full and in case: "Apple M3 Pro" gives 10, but a missing "Apple", an
  // added "Max" or a lower-case "m3" gives 0, the generic token. A null pointer is accepted and
  // also gives 0.
  const std::pair<const char *, int> names[] = {
      {"Apple M3 Pro", 10}, {"Apple M3 Pro Max", 0}, {"M3 Pro", 0}, {"Apple M1", 1}, {"Apple M4 Max", 15},
      {"Apple M5 Ultra", 19}, {"Apple A18 Pro", 20}, {"Apple m3 pro", 0}, {"Apple ", 0}, {"", 0},
      {"AMD Radeon Pro 5500M", 0}, {nullptr, 0}};
  for (auto [name, token] : names) EXPECT_EQ(ggml_metal_device_token(name), token) << (name ? name : "(null)");

  // The position in this array is the token's number, so the entries have to stay in that order.
  const char * tokens[] = {"GGML_METAL_DEVICE_GENERIC", "GGML_METAL_DEVICE_M1",       "GGML_METAL_DEVICE_M1_PRO",
                           "GGML_METAL_DEVICE_M1_MAX",  "GGML_METAL_DEVICE_M1_ULTRA", "GGML_METAL_DEVICE_M2",
                           "GGML_METAL_DEVICE_M2_PRO",  "GGML_METAL_DEVICE_M2_MAX",   "GGML_METAL_DEVICE_M2_ULTRA",
                           "GGML_METAL_DEVICE_M3",      "GGML_METAL_DEVICE_M3_PRO",   "GGML_METAL_DEVICE_M3_MAX",
                           "GGML_METAL_DEVICE_M3_ULTRA", "GGML_METAL_DEVICE_M4",      "GGML_METAL_DEVICE_M4_PRO",
                           "GGML_METAL_DEVICE_M4_MAX",  "GGML_METAL_DEVICE_M5",       "GGML_METAL_DEVICE_M5_PRO",
                           "GGML_METAL_DEVICE_M5_MAX",  "GGML_METAL_DEVICE_M5_ULTRA", "GGML_METAL_DEVICE_A18_PRO"};
  for (int i = 0; i <= 20; ++i)
    EXPECT_STREQ(ggml_metal_device_token_name(static_cast<ggml_metal_device_id>(i)), tokens[i]);
  // 21 is one past the last token, and unknown values take the generic name.
  EXPECT_STREQ(ggml_metal_device_token_name(static_cast<ggml_metal_device_id>(21)), "GGML_METAL_DEVICE_GENERIC");
}

// ---------------------------------------------------------------------------------------------
// The registry's lookup by name

template <typename F>
F proc(const char * name) {
  // The lookup returns an untyped pointer, and the cast to F isn't checked. F must be the
  // function's exact signature, or calling the result is undefined behaviour.
  ggml_backend_reg_t reg = ggml_backend_metal_reg();
  return reinterpret_cast<F>(reg->iface.get_proc_address(reg, name));
}

TEST(MetalRegistry, AnswersTheTwelveNamesAndNothingElse) {
  const char * names[] = {"ggml_backend_get_features",
                          "ggml_backend_metal_tuning_set_fa_vec_override",
                          "ggml_backend_metal_tuning_clear_fa_vec_override",
                          "ggml_backend_metal_tuning_fa_vec_ne11_bucket",
                          "ggml_backend_metal_tuning_fa_vec_ne01_bucket",
                          "ggml_backend_metal_tuning_fa_vec_baseline_ne",
                          "ggml_backend_metal_tuning_device_token",
                          "ggml_backend_fusion_get",
                          "ggml_backend_fusion_stats_init",
                          "ggml_backend_fusion_stats_reset",
                          "ggml_backend_fusion_stats_get",
                          "ggml_backend_fusion_set_enabled"};
  // Collecting the addresses in a set shows that no two names lead to the same function.
  std::set<void *> fns;
  for (const char * n : names) {
    void * f = proc<void *>(n);
    EXPECT_NE(f, nullptr) << n;
    fns.insert(f);
  }
  EXPECT_EQ(fns.size(), 12u);
  // These are near misses, such as a shortened name, a trailing space and upper case, so a lookup
  // by prefix or without regard to case would fail here.
  for (const char * n : {"", "ggml_backend_fusion", "ggml_backend_fusion_get ", "GGML_BACKEND_GET_FEATURES",
                         "ggml_backend_metal_tuning_fa_vec_pick", "ggml_backend_set_n_threads"})
    EXPECT_EQ(proc<void *>(n), nullptr) << "'" << n << "'";
}

TEST(MetalRegistry, TuningEntriesReachTheTuning) {
  auto features = proc<ggml_backend_feature * (*)(ggml_backend_reg_t)>("ggml_backend_get_features")(nullptr);
  ASSERT_STREQ(features[0].name, "EMBED_LIBRARY");
  EXPECT_STREQ(features[0].value, "1");
  // The list ends at an entry with a null name, so this also shows that EMBED_LIBRARY is the sole
  // feature.
  EXPECT_EQ(features[1].name, nullptr);

  EXPECT_EQ(proc<int (*)(int64_t)>("ggml_backend_metal_tuning_fa_vec_ne11_bucket")(16384), 3);
  EXPECT_EQ(proc<int (*)(int64_t)>("ggml_backend_metal_tuning_fa_vec_ne01_bucket")(1), 0);
  EXPECT_EQ(proc<int (*)(int, int)>("ggml_backend_metal_tuning_fa_vec_baseline_ne")(128, 64), 4);

  // Setting the override through the registry and reading it through the direct call shows that
  // both work on the same state.
  proc<void (*)(int, int)>("ggml_backend_metal_tuning_set_fa_vec_override")(2, 4);
  EXPECT_EQ(ggml_metal_fa_vec_nwg(GGML_METAL_DEVICE_M2_MAX, GGML_TYPE_Q8_0, 256, 256, 20000, 3), shape(2, 4));
  proc<void (*)()>("ggml_backend_metal_tuning_clear_fa_vec_override")();
  EXPECT_EQ(ggml_metal_fa_vec_nwg(GGML_METAL_DEVICE_GENERIC, GGML_TYPE_Q8_0, 256, 256, 20000, 3), shape(1, 1));

  ggml_backend_reg_t reg = ggml_backend_metal_reg();
  ASSERT_GE(reg->iface.get_device_count(reg), 1u);
  ggml_backend_dev_t dev = reg->iface.get_device(reg, 0);
  EXPECT_STREQ(proc<const char * (*)(ggml_backend_dev_t)>("ggml_backend_metal_tuning_device_token")(dev),
               "GGML_METAL_DEVICE_M3_PRO");
}

TEST(MetalRegistry, FusionEntriesReachTheDevicesFusionInfo) {
  ggml_backend_reg_t reg = ggml_backend_metal_reg();
  ggml_backend_dev_t dev = reg->iface.get_device(reg, 0);
  auto get = proc<ggml_metal_fusion_info * (*)(ggml_backend_dev_t)>("ggml_backend_fusion_get");
  auto init = proc<void (*)(ggml_metal_fusion_info *)>("ggml_backend_fusion_stats_init");
  auto reset = proc<void (*)(ggml_metal_fusion_info *)>("ggml_backend_fusion_stats_reset");
  auto stats = proc<int (*)(ggml_metal_fusion_info *, const char **, uint64_t *, int)>("ggml_backend_fusion_stats_get");
  auto enable = proc<void (*)(ggml_metal_fusion_info *, bool)>("ggml_backend_fusion_set_enabled");

  ggml_metal_fusion_info * finfo = get(dev);
  ASSERT_NE(finfo, nullptr);
  EXPECT_EQ(get(dev), finfo) << "one record per device";
  EXPECT_TRUE(ggml_metal_fusion_enabled(finfo)) << "on unless GGML_METAL_FUSION_DISABLE is set";
  EXPECT_FALSE(ggml_metal_fusion_stats_enabled(finfo));
  EXPECT_EQ(stats(finfo, nullptr, nullptr, 0), 0) << "no labels before statistics are on";

  init(finfo);
  EXPECT_TRUE(ggml_metal_fusion_stats_enabled(finfo));
  // With null arrays and no room, the call returns the number of labels, 26. With room for 4 it
  // fills and returns 4, as seen further down.
  EXPECT_EQ(stats(finfo, nullptr, nullptr, 0), 26);
  // Table entry 3 is counted twice, so counts[3] becomes 2 under the label "RMS_NORM+MUL". The
  // null entry that follows must be tolerated and leave the counters checked below as they are.
  ggml_metal_fusion_stats_count(finfo, &ggml_metal_fusion_table()[3]);
  ggml_metal_fusion_stats_count(finfo, &ggml_metal_fusion_table()[3]);
  ggml_metal_fusion_stats_count(finfo, nullptr);
  const char * labels[4] = {};
  // Starting from 9 shows that the zero expected in counts[0] was really written.
  uint64_t counts[4] = {9, 9, 9, 9};
  ASSERT_EQ(stats(finfo, labels, counts, 4), 4);
  const char * want[] = {"NORM+MUL", "NORM+MUL+ADD", "NORM+SCALE", "RMS_NORM+MUL"};
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(labels[i], want[i]);
  EXPECT_EQ(counts[0], 0u);
  EXPECT_EQ(counts[3], 2u);
  // Resetting clears the counters but keeps the labels, so the next call still returns 4.
  reset(finfo);
  ASSERT_EQ(stats(finfo, labels, counts, 4), 4);
  EXPECT_EQ(counts[3], 0u);

  enable(finfo, false);
  EXPECT_FALSE(ggml_metal_fusion_enabled(finfo));
  // Fusion is switched back on because the device keeps this one record for the rest of the
  // process.
  enable(finfo, true);
  EXPECT_TRUE(ggml_metal_fusion_enabled(finfo));
}

// Child mode: report the first device's fusion switches as the registry made them, then leave.
[[maybe_unused]] const int fusion_probe = [] {
  // This initializer runs before main, so a child with the variable set writes its report and
  // leaves without starting the test runner. In a normal run the variable is absent and nothing
  // happens.
  const char * out = getenv("TIVOK_FUSION_PROBE_OUT");
  if (out == nullptr) return 0;
  ggml_backend_reg_t reg = ggml_backend_metal_reg();
  auto get = reinterpret_cast<ggml_metal_fusion_info * (*)(ggml_backend_dev_t)>(
      reg->iface.get_proc_address(reg, "ggml_backend_fusion_get"));
  const ggml_metal_fusion_info * f = get(reg->iface.get_device(reg, 0));
  std::ofstream(out) << ggml_metal_fusion_enabled(f) << " " << ggml_metal_fusion_stats_enabled(f) << " "
                     << ggml_metal_fusion_debug(f) << " " << ggml_metal_fusion_n_labels(f);
  // _exit runs no destructors and flushes no streams. The report is safely on file by then,
  // because the unnamed stream closed at the end of its statement.
  _exit(0);
}();

// Starts this binary again with the given "NAME=value" settings and returns the line the child
// reports. A new process is needed because this one may already have made its device record.
std::string probe_fusion(const std::vector<std::string> & vars) {
  char path[] = "/tmp/fusion-probe-XXXXXX";
  // mkstemp replaces the Xs in path with a unique name and creates the file. Just the name is
  // needed, since the child opens it again by path.
  const int fd = mkstemp(path);
  close(fd);
  std::vector<std::string> env;
  // Fusion settings inherited from the caller's environment are dropped, so the result depends on
  // vars alone. 18 is the length of the prefix.
  for (char ** e = environ; *e; ++e)
    if (strncmp(*e, "GGML_METAL_FUSION_", 18) != 0) env.push_back(*e);
  env.push_back(std::string("TIVOK_FUSION_PROBE_OUT=") + path);
  env.insert(env.end(), vars.begin(), vars.end());
  std::vector<char *> envp;
  // These pointers refer to the strings inside env, so env must not change from here until the
  // spawn.
  for (auto & v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char * argv[] = {self, nullptr};
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  // Waiting for the child first means the report is complete before it is read.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  unlink(path);
  return line;
}

TEST(MetalRegistry, DeviceFusionFollowsTheEnvironment) {
  // enabled, statistics on, debug level, labels
  EXPECT_EQ(probe_fusion({}), "1 0 0 0");
  EXPECT_EQ(probe_fusion({"GGML_METAL_FUSION_DISABLE="}), "0 0 0 0") << "any value turns fusion off";
  // A debug level of 2 also turns statistics on, which is what brings in the 26 labels. At level 0
  // both stay off.
  EXPECT_EQ(probe_fusion({"GGML_METAL_FUSION_DEBUG=2"}), "1 1 2 26");
  EXPECT_EQ(probe_fusion({"GGML_METAL_FUSION_DEBUG=0"}), "1 0 0 0");
}

}  // namespace
