// Our change to the tensor library's graph allocator, through the scheduler as the engine uses it.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <vector>

#include "ggml-impl.h"

namespace {

// Two graphs with as many nodes and leafs, where the second's input stands at the leaf index
// that held the weight in the first: the scheduler's allocator must not take the first graph's
// plan (no memory for that leaf) for the second. The first graph's compute is stopped, as a run
// stopped in its encoder leaves that graph's plan behind for the next run's.
TEST(GgmlAlloc, SchedulerPlansAGraphWhoseLeafsStandElsewhere) {
  ggml_backend_t backend = ggml_backend_cpu_init();
  ASSERT_NE(backend, nullptr);
  ggml_backend_cpu_set_n_threads(backend, 2);
  ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, 64, false, true);
  ASSERT_NE(sched, nullptr);

  constexpr int64_t n = 4096;
  ggml_init_params wp{ggml_tensor_overhead(), nullptr, true};
  ggml_context* wctx = ggml_init(wp);
  ggml_tensor* w = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, n);
  ggml_backend_buffer_t weights = ggml_backend_alloc_ctx_tensors(wctx, backend);
  ASSERT_NE(weights, nullptr);
  ggml_backend_buffer_set_usage(weights, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  std::vector<float> wv(n), xv(n);
  for (int64_t i = 0; i < n; ++i) {
    wv[size_t(i)] = float(i % 7) - 3.0f;
    xv[size_t(i)] = 0.25f * float(i % 5);
  }
  ggml_backend_tensor_set(w, wv.data(), 0, ggml_nbytes(w));

  auto context = [] {
    ggml_init_params p{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    return ggml_init(p);
  };
  // First: leafs [x, w], nodes [2x, 2x + w].
  ggml_context* a = context();
  ggml_tensor* xa = ggml_new_tensor_1d(a, GGML_TYPE_F32, n);
  ggml_set_input(xa);
  ggml_tensor* ya = ggml_add(a, ggml_scale(a, xa, 2.0f), w);
  ggml_cgraph* ga = ggml_new_graph(a);
  ggml_build_forward_expand(ga, ya);
  // Second: leafs [w, x], nodes [2w, x + w].
  ggml_context* b = context();
  ggml_tensor* xb = ggml_new_tensor_1d(b, GGML_TYPE_F32, n);
  ggml_set_input(xb);
  ggml_tensor* twice = ggml_scale(b, w, 2.0f);
  ggml_tensor* yb = ggml_add(b, xb, w);
  ggml_set_output(twice);
  ggml_set_output(yb);
  ggml_cgraph* gb = ggml_new_graph(b);
  ggml_build_forward_expand(gb, twice);
  ggml_build_forward_expand(gb, yb);
  ASSERT_EQ(ggml_graph_n_nodes(ga), ggml_graph_n_nodes(gb));
  ASSERT_EQ(ga->n_leafs, gb->n_leafs);
  ASSERT_TRUE(ga->leafs[1] == w && gb->leafs[0] == w) << "the weight stands at another leaf index";

  int asked = 0;
  ggml_backend_cpu_set_abort_callback(backend, [](void* n) { return ++*static_cast<int*>(n) >= 1; }, &asked);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, ga));
  ggml_backend_tensor_set(xa, xv.data(), 0, ggml_nbytes(xa));
  EXPECT_EQ(ggml_backend_sched_graph_compute(sched, ga), GGML_STATUS_ABORTED);
  ggml_backend_cpu_set_abort_callback(backend, nullptr, nullptr);

  ggml_backend_sched_reset(sched);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gb));
  ASSERT_NE(xb->data, nullptr) << "the second graph's input has memory";
  ggml_backend_tensor_set(xb, xv.data(), 0, ggml_nbytes(xb));
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gb), GGML_STATUS_SUCCESS);
  std::vector<float> sum(n), doubled(n);
  ggml_backend_tensor_get(yb, sum.data(), 0, ggml_nbytes(yb));
  ggml_backend_tensor_get(twice, doubled.data(), 0, ggml_nbytes(twice));
  for (int64_t i = 0; i < n; ++i) {
    ASSERT_EQ(sum[size_t(i)], xv[size_t(i)] + wv[size_t(i)]) << i;
    ASSERT_EQ(doubled[size_t(i)], 2.0f * wv[size_t(i)]) << i;
  }

  ggml_free(b);
  ggml_free(a);
  ggml_backend_sched_free(sched);
  ggml_backend_buffer_free(weights);
  ggml_free(wctx);
  ggml_backend_free(backend);
}

}  // namespace
