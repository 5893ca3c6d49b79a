// Our change to the tensor library's barrier between a graph's nodes: a thread that arrives early
// spins a short while, then sleeps until the last one arrives, and every node still sees all of
// the node before it.
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

namespace {

constexpr int kRows = 64;
constexpr int kNodes = 20;
constexpr int kThreads = 4;
constexpr auto kLate = std::chrono::milliseconds(5);

// dst[r] = a[r + 1] + 1 for this thread's rows: each row reads one that another thread wrote in
// the node before. In node k (its first value says which), thread k % nth starts late.
void step(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
  const float* in = static_cast<const float*>(a->data);
  float* out = static_cast<float*>(dst->data);
  if (ith == static_cast<int>(in[0]) % nth) std::this_thread::sleep_for(kLate);
  for (int r = ith; r < kRows; r += nth) out[r] = in[(r + 1) % kRows] + 1.0f;
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

TEST(GgmlBarrier, ThreadsThatWaitForALateOneSleepAndEveryNodeSeesTheWholeNodeBefore) {
  ggml_init_params params{16 << 20, nullptr, false};
  ggml_context* ctx = ggml_init(params);
  ASSERT_NE(ctx, nullptr);
  ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kRows);
  for (int r = 0; r < kRows; ++r) static_cast<float*>(x->data)[r] = 0.0f;
  ggml_tensor* y = x;
  for (int k = 0; k < kNodes; ++k) y = ggml_map_custom1(ctx, y, step, GGML_N_TASKS_MAX, nullptr);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, y);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const double cpu0 = cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, kThreads), GGML_STATUS_SUCCESS);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_ms() - cpu0;
    for (int r = 0; r < kRows; ++r) ASSERT_EQ(static_cast<const float*>(y->data)[r], float(kNodes)) << "row " << r;
    // Spinning through every late start would cost the other threads the whole wall time.
    EXPECT_LT(cpu, 0.5 * (kThreads - 1) * wall) << "processor " << cpu << " ms in " << wall << " ms";
  }
  ggml_free(ctx);
}

}  // namespace
