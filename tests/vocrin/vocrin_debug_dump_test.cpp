// Runs twice: with VOCRIN_DUMP_DIR naming a fresh directory (DUMP_EXPECTED=1) and with it unset.
#include <ggml.h>
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/debug_dump.h"
#include "python_ref.h"

namespace fs = std::filesystem;
namespace dbg = vocrin::debug;

namespace {

// getenv returns null for an unset variable, so the pointer is tested before a string is built
// from it. The value must be exactly "1"; anything else, "true" included, selects the quiet half
// of the test.
bool expect_dumps() {
  const char* v = std::getenv("DUMP_EXPECTED");
  return v != nullptr && std::string(v) == "1";
}

// An unset variable becomes an empty string, which the callers test with empty() before they touch
// the file system.
std::string dir() { return std::getenv("VOCRIN_DUMP_DIR") ? std::getenv("VOCRIN_DUMP_DIR") : ""; }

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Counts the entries directly inside the directory. The exists check comes first because a
// directory_iterator on a missing path throws.
size_t files_in_dir() {
  if (dir().empty() || !fs::exists(dir())) return 0;
  return size_t(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()));
}

}  // namespace

TEST(DebugDump, WritesOnlyWhenEnabled) {
  // Starts from an empty directory, so files left by an earlier run cannot satisfy the checks
  // below. The comma puts both calls under the one if.
  if (!dir().empty()) fs::remove_all(dir()), fs::create_directories(dir());
  // Capturing starts before the first debug call, because the notice naming the directory is
  // expected in the captured text.
  testing::internal::CaptureStderr();
  const bool enabled = dbg::dump_dir_enabled();
  EXPECT_EQ(dbg::dump_dir_enabled(), enabled);
  EXPECT_EQ(enabled, expect_dumps());
  EXPECT_EQ(dbg::dump_active(), enabled);
  EXPECT_FALSE(dbg::trace_enabled());

  // The sum is 21 over 6 values, which gives the minimum 1, maximum 6 and mean 3.5 expected in the
  // JSON.
  const float host[6] = {1, 2, 3, 4, 5, 6};
  const int64_t shape[2] = {2, 3};
  dbg::push_scope("stream.chunk.3.");
  dbg::dump_host_f32("audio_in", host, 6, shape, 2, "front end");
  dbg::dump_host_f32("bad", host, 5, shape, 2);
  for (const char* unsafe : {"a/b", "a\\b", "a\tb", ""}) dbg::dump_host_f32(unsafe, host, 6, shape, 2);
  // Two dots hold no separator, so the name is accepted: the scope "stream.chunk.3." plus ".."
  // plus ".f32" gives the file "stream.chunk.3....f32" checked below.
  dbg::dump_host_f32("..", host, 6, shape, 2);
  const float with_nan[2] = {NAN, 1.0f};
  const int64_t two = 2;
  dbg::dump_host_f32("nan", with_nan, 2, &two, 1);

  ggml_init_params params{16 * 1024 * 1024, nullptr, false};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 80, 3000);
  for (int64_t i = 0; i < 80 * 3000; ++i) static_cast<float*>(mel->data)[i] = float(i % 80);
  dbg::dump_tensor("enc.mel.in", dbg::keep_for_dump(mel));
  // The flag is read here because the tensor is gone once ggml_free releases the context.
  const bool kept = mel->flags & GGML_TENSOR_FLAG_OUTPUT;
  ggml_tensor* vec = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5);
  for (int i = 0; i < 5; ++i) static_cast<float*>(vec->data)[i] = float(i);
  dbg::dump_tensor("say \"hi\"", vec);
  dbg::dump_tensor("half", ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4));
  dbg::dump_tensor("none", nullptr);
  dbg::pop_scope();
  // With the scope popped the name has no prefix, so the file is plain "top.f32".
  dbg::dump_host_f32("top", host, 6, shape, 2);
  ggml_free(ctx);
  const std::string err = testing::internal::GetCapturedStderr();

  if (!expect_dumps()) {
    EXPECT_EQ(err, "");
    EXPECT_EQ(files_in_dir(), 0u);
    EXPECT_FALSE(kept);
    return;
  }
  using testing::HasSubstr;
  EXPECT_THAT(err, HasSubstr("vocrin-debug: dumping tensors to " + dir() + "\n"));
  EXPECT_THAT(err, HasSubstr("vocrin-debug: dump_host_f32(\"bad\"): shape product 6 != n_elem 5\n"));
  EXPECT_THAT(err, HasSubstr("vocrin-debug: dump_host_f32: rejecting unsafe name \"a/b\"\n"));
  EXPECT_THAT(err, HasSubstr("vocrin-debug: dump_host_f32: rejecting unsafe name \"a\\b\"\n"));
  EXPECT_THAT(err, HasSubstr("vocrin-debug: dump_host_f32: rejecting unsafe name \"\"\n"));
  EXPECT_THAT(err, HasSubstr("vocrin-debug: dump_tensor(\"half\"): only fp32 supported, got f16\n"));
  EXPECT_THAT(err, HasSubstr("vocrin-debug: dump_tensor(\"none\"): null tensor\n"));
  EXPECT_TRUE(kept);

  const fs::path d = dir();
  EXPECT_FALSE(fs::exists(d / "stream.chunk.3.bad.f32"));
  EXPECT_TRUE(fs::exists(d / "stream.chunk.3....f32"));
  EXPECT_EQ(read_f32(d / "stream.chunk.3.audio_in.f32"), std::vector<float>(host, host + 6));
  EXPECT_EQ(slurp(d / "stream.chunk.3.audio_in.json"),
            "{\n  \"name\": \"stream.chunk.3.audio_in\",\n  \"stage\": \"front end\",\n  \"shape\": [2, 3],\n"
            "  \"dtype\": \"f32\",\n  \"layout\": \"row-major\",\n  \"min\": 1,\n  \"max\": 6,\n  \"mean\": 3.5,\n"
            "  \"source\": { \"kind\": \"vocrin\" }\n}\n");
  // The file name carries the scope while the name inside the JSON does not. The shape is in
  // row-major order, so ggml's {80, 3000} is written as [3000, 80], and 80 * 3000 makes the 240000
  // values.
  const auto enc = nlohmann::json::parse(slurp(d / "stream.chunk.3.enc.mel.in.json"));
  EXPECT_EQ(enc["name"], "enc.mel.in");
  EXPECT_EQ(enc["shape"], nlohmann::json::parse("[3000, 80]"));
  EXPECT_EQ(read_f32(d / "stream.chunk.3.enc.mel.in.f32").size(), 240000u);
  const auto quoted = nlohmann::json::parse(slurp(d / "stream.chunk.3.say \"hi\".json"));
  EXPECT_EQ(quoted["name"], "say \"hi\"");
  EXPECT_EQ(quoted["shape"], nlohmann::json::parse("[5]"));
  // Minimum and maximum pass over the NaN and report the remaining 1, while the mean becomes JSON
  // null.
  const auto nan = nlohmann::json::parse(slurp(d / "stream.chunk.3.nan.json"));
  EXPECT_EQ(nan["min"], 1);
  EXPECT_EQ(nan["max"], 1);
  EXPECT_TRUE(nan["mean"].is_null());
  EXPECT_TRUE(fs::exists(d / "top.f32"));
  fs::remove_all(d);
}
