// The kernels' threads take their items from counters kept in the node: every item goes to exactly
// one thread in every run, and a graph computed again runs every item again.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include "ggml_ext/attention.h"
#include "ggml_ext/linear.h"
#include "kit/kit.h"
#include "work_items.h"

namespace {

TEST(GgmlExtWorkItems, EveryItemGoesToOneThreadInEveryRun) {
  // Room for a single tensor without data: the node serves only to hold the counters.
  ggml_init_params p{ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* node = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
  const struct {
    int64_t count;
    int threads;
  } cases[] = {{0, 3}, {1, 4}, {3, 4}, {1000, 4}, {50, 1}};
  for (const auto& c : cases) {
    // All runs of all cases share one node, so what a finished run leaves in its counters must not
    // reach the next. If it did, items would be skipped and their count below would be 0.
    for (int run = 0; run < 4; ++run) {
      // Counts start at zero in every run. They are atomic so that an item handed out twice shows
      // as 2 instead of being lost in a race.
      std::vector<std::atomic<int>> taken(size_t(c.count));
      std::vector<std::thread> threads;
      for (int t = 0; t < c.threads; ++t)
        threads.emplace_back([&] {
          // Each thread builds its own WorkItems; the node is what they have in common, so the
          // sharing has to go through it.
          vocrin::ggml_ext::WorkItems items(node, c.threads, c.count);
          for (int64_t i; items.next(i);) taken[size_t(i)].fetch_add(1);
        });
      // All threads must end before the counts are read, and before the next run starts on the
      // same node.
      for (std::thread& t : threads) t.join();
      // With no items this loop checks nothing, and the case shows only that three threads come to
      // an end. With one item, three of the four threads get none.
      for (int64_t i = 0; i < c.count; ++i)
        ASSERT_EQ(taken[size_t(i)].load(), 1) << "item " << i << " of " << c.count << ", " << c.threads
                                              << " threads, run " << run;
    }
  }
  ggml_free(ctx);
}

// One graph with our linear layer and attention beside the stock operations, computed three times
// with new inputs: every run must match.
TEST(GgmlExtWorkItems, AGraphComputedAgainRunsEveryItemAgain) {
  const int64_t hd = 32, H = 2, E = hd * H, T = 70;
  ggml_init_params p{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, E);
  auto heads = [&](ggml_tensor* t) { return ggml_permute(ctx, ggml_reshape_3d(ctx, t, hd, H, T), 0, 2, 1, 3); };
  const float scale = 0.2f;
  // The queries go through our linear layer while keys and values are x itself, so one output
  // depends on both kernels.
  ggml_tensor* ours = ggml_reshape_2d(
      ctx, vocrin::ggml_ext::attention(ctx, heads(vocrin::ggml_ext::linear(ctx, x, w, nullptr)), heads(x), heads(x), scale),
      E, T);
  ggml_tensor* q = heads(ggml_mul_mat(ctx, w, x));
  ggml_tensor* s = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, heads(x), q), nullptr, scale, 0.0f);  // [T, T, H]
  ggml_tensor* o = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_permute(ctx, heads(x), 1, 0, 2, 3)), s);  // [hd, T, H]
  // This stays [hd, H, T] while ours is [E, T], but the floats lie in the same order and can be
  // compared as one flat array.
  ggml_tensor* stock = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
  // Marked as outputs so that the allocator does not give their memory to later nodes; both are
  // read only after the whole graph has run.
  ggml_set_output(ours);
  ggml_set_output(stock);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, ours);
  ggml_build_forward_expand(g, stock);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, 3);
  ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g));
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> values(size_t(E * E));
  for (float& v : values) v = u(rng) * 0.3f;
  ggml_backend_tensor_set(w, values.data(), 0, ggml_nbytes(w));
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    values.resize(size_t(E * T));
    for (float& v : values) v = u(rng);
    ggml_backend_tensor_set(x, values.data(), 0, ggml_nbytes(x));
    // The graph is neither rebuilt nor allocated again, so the kernels meet the counters the
    // previous run left. Items skipped now would leave rows that were not computed from this run's
    // x, and the stock result would differ.
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    std::vector<float> got(size_t(E * T)), want(size_t(E * T));
    ggml_backend_tensor_get(ours, got.data(), 0, ggml_nbytes(ours));
    ggml_backend_tensor_get(stock, want.data(), 0, ggml_nbytes(stock));
    EXPECT_TRUE(vocrin_kit::all_close(got, want, vocrin_kit::kF32Tolerance));
  }
  ggml_gallocr_free(alloc);
  ggml_backend_free(cpu);
  ggml_free(ctx);
}

}  // namespace
