// Backend switches and hooks, tensor checks and payload loading, and parallel work.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "core/backend_select.h"
#include "core/model_session_base.h"
#include "core/tensor_load.h"
#include "core/workers.h"
#include "kit/kit.h"
#include "test_family.h"

namespace {

using vocrin_test::LogCapture;

// Sets a variable for the length of a scope. The destructor unsets it and does not bring back an
// earlier value. The name is kept as a bare pointer, so it must outlive the object, as the string
// literals used here do.
struct EnvVar {
  EnvVar(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~EnvVar() { unsetenv(name); }
  const char* name;
};

TEST(VocrinBackendHooks, FlashOverride) {
  struct Row {
    const char *no_flash, *force_flash;
    bool start, enc, dec;
  };
  // The rows show the precedence: with both variables at "1" the forced value wins and false
  // becomes true. "0" and the empty string count as not set, so the starting value stays. With
  // only the no-flash variable at "1", true becomes false for encoder and decoder alike.
  for (const Row& r : {Row{"1", "1", false, true, true}, Row{"0", nullptr, true, true, true},
                       Row{"1", nullptr, true, false, false}, Row{nullptr, "yes", false, true, true},
                       Row{"", "0", true, true, true}}) {
    // A null entry means the variable stays unset for that row; both are unset again at the end of
    // each round so that no row sees the values of the one before.
    if (r.no_flash) setenv("VOCRIN_NO_FLASH", r.no_flash, 1);
    if (r.force_flash) setenv("VOCRIN_FORCE_FLASH", r.force_flash, 1);
    bool enc = r.start, dec = r.start;
    vocrin::apply_flash_env(enc, dec);
    EXPECT_EQ(enc, r.enc) << (r.no_flash ? r.no_flash : "-") << " " << (r.force_flash ? r.force_flash : "-");
    EXPECT_EQ(dec, r.dec);
    unsetenv("VOCRIN_NO_FLASH");
    unsetenv("VOCRIN_FORCE_FLASH");
  }
}

TEST(VocrinBackendHooks, TeardownAndDeviceInitFaults) {
  LogCapture log;
  {
    EnvVar hook("VOCRIN_TEST_TEARDOWN_THROW", "1");
    // The hook makes each of these two frees throw inside the wrapper. The exception must not
    // leave it, or the test would end here.
    vocrin::contained_backend_free(ggml_backend_cpu_init());
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 64);
    vocrin::contained_buffer_free(buf);
    vocrin::contained_sched_free(nullptr);  // null: no free, no message
  }
  // Two messages, one for the backend and one for the buffer; the null scheduler adds none,
  // although the hook is still set.
  EXPECT_EQ(log.count("threw during teardown (contained; resource may leak): VOCRIN_TEST_TEARDOWN_THROW fault injection"),
            2);
  EXPECT_TRUE(log.contains("ggml_backend_free threw during teardown"));
  EXPECT_TRUE(log.contains("ggml_backend_buffer_free threw during teardown"));

  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  const std::string name = ggml_backend_dev_name(cpu);
  {
    // The hook gets the device name without its first character, so this passes when a part of the
    // name is enough to match. The temporary string lives until the end of the declaration, and
    // setenv copies the value.
    EnvVar hook("VOCRIN_TEST_DEV_INIT_THROW", name.substr(1).c_str());
    EXPECT_EQ(vocrin::init_device(cpu, "fam"), nullptr);
    EXPECT_TRUE(log.contains("fam: device \"" + name + "\" init threw: VOCRIN_TEST_DEV_INIT_THROW fault injection - skipping it"));
    // A device chosen explicitly that fails to start is an error of the selection, not a reason to
    // take another one. The placement is released after the failure too.
    vocrin::BackendPlacement p;
    EXPECT_EQ(vocrin::select_backend(VOCRIN_BACKEND_CPU, cpu, "fam", &p), VOCRIN_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log.contains("fam: failed to initialize selected device " + name));
    vocrin::release_placement(&p);
  }
  {
    // A hook value that matches no device leaves initialisation alone, so the backend is real and
    // has to be freed.
    EnvVar hook("VOCRIN_TEST_DEV_INIT_THROW", "no-such-device");
    ggml_backend_t b = vocrin::init_device(cpu, "fam");
    EXPECT_NE(b, nullptr);
    vocrin::contained_backend_free(b);
  }
}

TEST(VocrinBackendHooks, MetalSelectionWithoutMetal) {
  // No Metal device is registered here: requesting one reports it absent.
  LogCapture log;
  vocrin::BackendPlacement p;
  EXPECT_EQ(vocrin::select_backend(VOCRIN_BACKEND_METAL, nullptr, "fam", &p), VOCRIN_STATUS_BACKEND_ERROR);
  EXPECT_TRUE(log.contains("fam: metal backend requested but not available"));
  // Starts at -1 so the check below can tell that a failed search leaves the output untouched.
  int32_t kind = -1;
  EXPECT_EQ(vocrin::init_best_device(vocrin::kBackendGpu, "fam", &kind), nullptr);
  EXPECT_EQ(kind, -1);
  {
    // "*" matches whatever the device is called, whereas "M1" below matches as a part of "Apple M1
    // Pro" and not of "Apple M2".
    EnvVar hook("VOCRIN_TEST_METAL_NO_SIMDGROUP_MM", "*");
    EXPECT_TRUE(vocrin::metal_lacks_simdgroup_mm(nullptr, "Apple M1"));
  }
  {
    EnvVar hook("VOCRIN_TEST_METAL_NO_SIMDGROUP_MM", "M1");
    EXPECT_TRUE(vocrin::metal_lacks_simdgroup_mm(nullptr, "Apple M1 Pro"));
    EXPECT_FALSE(vocrin::metal_lacks_simdgroup_mm(nullptr, "Apple M2"));  // the real test stays in force
  }
  vocrin::release_placement(&p);
}

TEST(VocrinWorkers, ParallelFor) {
  std::atomic<int> calls{0};
  // The comma expression counts the call and then returns true. With no items the body is never
  // entered and the result is still true.
  EXPECT_TRUE(vocrin::parallel_for(0, 4, [&](int32_t) { return ++calls, true; }));
  EXPECT_EQ(calls.load(), 0);

  // n = 3, t = 16: three workers, the caller and two new threads, all inside at once.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> ids;
  int inside = 0;
  // Each item waits until all three are inside, which needs three threads at the same time. The
  // wait gives up the mutex so the others can enter. Run one after another, the first item would
  // time out after ten seconds and return false, so a missing thread shows as a failure and not as
  // a hang.
  EXPECT_TRUE(vocrin::parallel_for(3, 16, [&](int32_t) {
    std::unique_lock<std::mutex> lock(mu);
    ids.insert(std::this_thread::get_id());
    ++inside;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside == 3; });
  }));
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(ids.count(std::this_thread::get_id()));

  // A failing item leaves the others running; every index runs once.
  std::vector<std::atomic<int>> seen(5);
  // Item 2 reports failure and makes the whole result false, yet each of the five counters must
  // read exactly 1.
  EXPECT_FALSE(vocrin::parallel_for(5, 2, [&](int32_t i) { return ++seen[i], i != 2; }));
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);
  calls = 0;
  // A thread count of 0 still runs all 7 items.
  EXPECT_TRUE(vocrin::parallel_for(7, 0, [&](int32_t) { return ++calls, true; }));
  EXPECT_EQ(calls.load(), 7);
}

// ---- tensor checks and loading ------------------------------------------------------------

TEST(VocrinTensorLoad, CheckedLookup) {
  // The third field asks for a context without tensor data: the lookup is tested on names, types
  // and shapes alone, so no payload is needed.
  ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 512), "a");
  ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 512, 3), "b");
  ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 4), "q");
  const ggml_type f16_f32[] = {GGML_TYPE_F16, GGML_TYPE_F32};
  const ggml_type many[] = {GGML_TYPE_F16,  GGML_TYPE_F32,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1,
                            GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K,
                            GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_Q8_K, GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS,
                            GGML_TYPE_IQ3_XXS, GGML_TYPE_IQ1_S, GGML_TYPE_IQ4_NL, GGML_TYPE_IQ3_S, GGML_TYPE_IQ2_S,
                            GGML_TYPE_IQ4_XS, GGML_TYPE_I8, GGML_TYPE_I16, GGML_TYPE_I32, GGML_TYPE_I64};
  const int64_t n512[] = {512}, n512_3[] = {512, 3}, n512_4[] = {512, 4}, n5[] = {1, 1, 1, 1, 1};
  struct Row {
    const char* name;
    const ggml_type* types;
    size_t n_types;
    const int64_t* ne;
    size_t n_ne;
    const char* message;  // null: found
  };
  // The type is checked before the shape: "q" is 64 x 4 and would fail against 512 as well, but
  // the message is about its type. Dimensions beyond the expected ones must be 1, so "b" (512 x 3)
  // asked for as {512} is refused. Sizes 0 and 5 lie just outside the one to four dimensions a
  // ggml tensor has.
  const Row rows[] = {
      {"a", f16_f32, 2, n512, 1, nullptr},
      {"b", f16_f32, 2, n512_3, 2, nullptr},
      {"b", f16_f32, 2, n512, 1, "m: tensor \"b\" has unexpected non-1 ne[1]=3 (rank too high)"},
      {"b", f16_f32, 2, n512_4, 2, "m: tensor \"b\" shape mismatch: expected ne[1]=4, got 3"},
      {"a", f16_f32, 2, n5, 0, "m: bad expected_ne size 0 for \"a\""},
      {"a", f16_f32, 2, n5, 5, "m: bad expected_ne size 5 for \"a\""},
      {"q", f16_f32, 2, n512, 1, "m: tensor \"q\" type mismatch: expected one of {f16,f32}, got q8_0"},
      {"q", f16_f32, 0, n512, 1, "m: tensor \"q\" type mismatch: expected one of {}, got q8_0"},
      {"zz", f16_f32, 2, n512, 1, "m: missing tensor \"zz\""},
  };
  for (const Row& r : rows) {
    LogCapture log;
    ggml_tensor* t = vocrin::get_tensor_checked(ctx, r.name, r.types, r.n_types, r.ne, r.n_ne, "m");
    if (r.message == nullptr) {
      EXPECT_NE(t, nullptr) << r.name;
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(t, nullptr) << r.message;
      // Each refusal logs exactly one line. The assertion also guards the index 0 used next.
      ASSERT_EQ(log.lines().size(), 1u) << r.message;
      EXPECT_EQ(log.lines()[0].text, r.message);
      EXPECT_EQ(log.lines()[0].level, VOCRIN_LOG_ERROR);
    }
  }
  // A long allowed list is cut inside the 192-byte buffer instead of overflowing it.
  LogCapture log;
  EXPECT_EQ(vocrin::get_tensor_checked(ctx, "q", many, std::size(many), n512, 1, "m"), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string text = log.lines()[0].text;
  const size_t open = text.find('{'), close = text.find('}');
  EXPECT_LT(close - open - 1, 192u);
  EXPECT_EQ(text.substr(close), "}, got q8_0");
  ggml_free(ctx);
}

TEST(VocrinTensorLoad, PayloadsAndTables) {
  vocrin_kit::ModelWriter w(3);
  w.add_values("frontend.window", {4}, {0.f, 0.5f, 1.f, 0.5f});
  w.add("enc.w", {8, 4});
  w.add("enc.h", {6, 2}, 0.5f, GGML_TYPE_F16);
  w.add_i32("odd", {3}, {1, 2, 3});
  const std::string path = vocrin_kit::temp_file("payload.gguf");
  ASSERT_TRUE(w.write(path));
  vocrin_kit::CpuModel m;
  ASSERT_TRUE(m.open(path));  // vocrin::load_tensor_data under the hood
  float got[4];
  ggml_backend_tensor_get(m.tensor("frontend.window"), got, 0, sizeof got);
  EXPECT_EQ(std::vector<float>(got, got + 4), (std::vector<float>{0.f, 0.5f, 1.f, 0.5f}));

  LogCapture log;
  // Begins with a stale value, so the comparison shows that a read replaces the contents and does
  // not append to them.
  std::vector<float> table{9.f};
  EXPECT_EQ(vocrin::read_tensor_f32(m.gguf(), path.c_str(), "frontend.window", 4, "fam", &table), vocrin::kReadF32Ok);
  EXPECT_EQ(table, (std::vector<float>{0.f, 0.5f, 1.f, 0.5f}));
  // A tensor that is not in the file is no error: it has its own result, logs nothing and empties
  // the table, so the caller cannot go on with old values.
  EXPECT_EQ(vocrin::read_tensor_f32(m.gguf(), path.c_str(), "frontend.mel_filterbank", 0, "fam", &table),
            vocrin::kReadF32Absent);
  EXPECT_TRUE(table.empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(vocrin::read_tensor_f32(m.gguf(), path.c_str(), "frontend.window", 5, "fam", &table),
            vocrin::kReadF32WrongSize);
  EXPECT_TRUE(log.contains("fam: tensor \"frontend.window\" has 4 elements, expected 5"));
  EXPECT_EQ(vocrin::read_tensor_f32(m.gguf(), path.c_str(), "enc.h", 0, "fam", &table), vocrin::kReadF32WrongType);
  EXPECT_TRUE(log.contains("fam: tensor \"enc.h\" has type 1, expected F32 (0)"));
  // The open header describes the tensor, but the bytes are read from the path, so a valid header
  // with a bad path ends in the I/O result.
  EXPECT_EQ(vocrin::read_tensor_f32(m.gguf(), "/nonexistent/x.gguf", "frontend.window", 0, "fam", &table),
            vocrin::kReadF32Io);
  EXPECT_TRUE(log.contains("fam: failed to open /nonexistent/x.gguf for tensor \"frontend.window\""));

  // Truncated inside the last payload.
  const std::string cut = vocrin_kit::temp_file("payload_cut.gguf");
  std::filesystem::copy_file(path, cut, std::filesystem::copy_options::overwrite_existing);
  // With GGUF's default alignment of 32, the 12 bytes of "odd" are followed by 20 of padding;
  // cutting 25 leaves 7 of the 12.
  std::filesystem::resize_file(cut, std::filesystem::file_size(path) - 25);  // into "odd", past its alignment padding
  vocrin_kit::CpuModel broken;
  EXPECT_FALSE(broken.open(cut));
  EXPECT_TRUE(log.contains("kit: short read for tensor \"odd\" (12 bytes)"));
  // The null context plays no part, since reopening the path fails first.
  EXPECT_EQ(vocrin::load_tensor_data("/nonexistent/x.gguf", m.gguf(), nullptr, "fam"), VOCRIN_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(log.contains("fam: failed to reopen /nonexistent/x.gguf for tensor data"));
}

TEST(VocrinTensorLoad, PromotePointwiseToF32) {
  vocrin_kit::ModelWriter w(5);
  w.add("pw1", {1, 4, 8}, 0.5f, GGML_TYPE_F16);
  w.add("pw2", {4, 4}, 0.5f, GGML_TYPE_F16);
  const std::string path = vocrin_kit::temp_file("promote.gguf");
  ASSERT_TRUE(w.write(path));
  vocrin_kit::CpuModel m;
  ASSERT_TRUE(m.open(path));
  // These are copies of the model's pointers. Promotion redirects the slots, while the model's own
  // lookup keeps returning the F16 tensors, which serve as the source of the comparison below.
  ggml_tensor* slot1 = m.tensor("pw1");
  ggml_tensor* slot2 = m.tensor("pw2");
  std::vector<vocrin::PromoteEntry> entries{{&slot1, slot1}, {&slot2, slot2}};
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buf = nullptr;

  vocrin::BackendPlacement metal;  // another primary kind: nothing changes
  // A pointer that is not null but is no backend: the call has to return on the primary kind
  // before it uses it. For the same reason this placement must not be handed to release_placement.
  metal.primary = reinterpret_cast<ggml_backend_t>(&metal);
  metal.primary_kind = vocrin::kBackendMetal;
  EXPECT_EQ(vocrin::promote_conv_pw_to_f32(metal, entries, "fam", &ctx, &buf), 0);
  EXPECT_EQ(slot1, m.tensor("pw1"));
  EXPECT_EQ(ctx, nullptr);

  LogCapture log;
  vocrin::BackendPlacement cpu;
  ASSERT_EQ(vocrin::select_backend(VOCRIN_BACKEND_CPU, nullptr, "fam", &cpu), 0);
  ASSERT_EQ(vocrin::promote_conv_pw_to_f32(cpu, entries, "fam", &ctx, &buf), 0);
  EXPECT_TRUE(log.contains("fam: promoted 2 conv pointwise weights from F16 → F32 for CPU backend"));
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(slot1->type, GGML_TYPE_F32);
  EXPECT_EQ(slot1->ne[1], 4);
  EXPECT_EQ(slot1->ne[2], 8);
  EXPECT_STREQ(slot2->name, "pw2");
  // 16 half floats take 32 bytes and 16 floats take 64. Every half float has an exact F32 value,
  // so the comparison is for equality.
  std::vector<ggml_fp16_t> half(16);
  std::vector<float> want(16), got(16);
  ggml_backend_tensor_get(m.tensor("pw2"), half.data(), 0, 32);
  ggml_fp16_to_fp32_row(half.data(), want.data(), 16);
  ggml_backend_tensor_get(slot2, got.data(), 0, 64);
  EXPECT_EQ(got, want);
  // The buffer is freed before the placement whose backend it was allocated on. From here slot1
  // and slot2 point to freed tensors.
  vocrin::contained_buffer_free(buf);
  ggml_free(ctx);
  vocrin::release_placement(&cpu);
}

}  // namespace
