// The tensor library is linked and computes on its CPU back end.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(GgmlCpu, ComputesAMatrixProduct) {
  ggml_backend_t backend = ggml_backend_cpu_init();
  ASSERT_NE(backend, nullptr);
  ggml_backend_cpu_set_n_threads(backend, 2);

  ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, /*no_alloc=*/true};
  ggml_context* ctx = ggml_init(params);
  ASSERT_NE(ctx, nullptr);
  // ggml stores rows along ne0: A is 2x3 (two rows of three), B is 2x3 as well.
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
  // mul_mat(a, b) = b * a^T: element (j, i) is the dot product of row i of a and row j of b.
  ggml_tensor* c = ggml_mul_mat(ctx, a, b);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, c);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  ASSERT_NE(buffer, nullptr);

  const std::vector<float> av = {1, 2, 3, 4, 5, 6};
  const std::vector<float> bv = {7, 8, 9, 10, 11, 12};
  ggml_backend_tensor_set(a, av.data(), 0, ggml_nbytes(a));
  ggml_backend_tensor_set(b, bv.data(), 0, ggml_nbytes(b));
  ASSERT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);

  ASSERT_EQ(c->ne[0], 2);
  ASSERT_EQ(c->ne[1], 2);
  std::vector<float> out(4);
  ggml_backend_tensor_get(c, out.data(), 0, ggml_nbytes(c));
  // rows of a: (1,2,3), (4,5,6); rows of b: (7,8,9), (10,11,12)
  EXPECT_FLOAT_EQ(out[0], 1 * 7 + 2 * 8 + 3 * 9);     // a0.b0 = 50
  EXPECT_FLOAT_EQ(out[1], 4 * 7 + 5 * 8 + 6 * 9);     // a1.b0 = 122
  EXPECT_FLOAT_EQ(out[2], 1 * 10 + 2 * 11 + 3 * 12);  // a0.b1 = 68
  EXPECT_FLOAT_EQ(out[3], 4 * 10 + 5 * 11 + 6 * 12);  // a1.b1 = 167

  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
  ggml_backend_free(backend);
}

}  // namespace
