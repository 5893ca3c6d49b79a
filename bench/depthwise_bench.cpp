// The depthwise step of the conformer convolution module alone, as one graph on the CPU back end:
// GLU output x [C, T] channel-inner to the folded batch norm and SiLU, by three paths,
//   rows:   graph::depthwise_rows, our one-pass kernel on channel-inner rows;
//   im2col: the transposes around graph::conv1d_depthwise (im2col and one k-value dot product per
//           output) with the scale, shift and SiLU as separate nodes, as the blocks did before;
//   direct: the same around the tensor library's direct depthwise kernel.
// Shapes: GigaAM v3 (768 channels, kernel 5, 10 s = 250 frames), Canary 180M (512, kernel 9, 30 s
// = 376 frames), Granite Speech (2048 channels, kernel 15, 10 s = 500 frames), at 1 and 2 threads.
// Figures on a shared machine are noisy: compare the paths of one shape within a run.
#include <benchmark/benchmark.h>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <random>
#include <vector>

#include "core/graph/blocks/conv.h"

namespace {

enum Path { kRows = 0, kIm2col = 1, kDirect = 2 };

ggml_tensor* transposed_path(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, ggml_tensor* scale,
                             ggml_tensor* shift, bool direct) {
  const int64_t C = x->ne[0], T = x->ne[1], k = w->ne[0];
  ggml_tensor* y = ggml_cont(ctx, ggml_transpose(ctx, x));  // [T, C]
  if (direct) {
    ggml_tensor* r = ggml_conv_2d_dw_direct(ctx, ggml_reshape_4d(ctx, w, k, 1, 1, C), ggml_reshape_4d(ctx, y, T, 1, C, 1),
                                            1, 1, int(k - 1) / 2, 0, 1, 1);
    y = ggml_reshape_2d(ctx, r, r->ne[0], C);
  } else {
    y = ggml_reshape_2d(ctx, vocrin::graph::conv1d_depthwise(ctx, ggml_reshape_3d(ctx, w, k, 1, C), y, 1, int(k - 1) / 2, 1),
                        T, C);
  }
  y = ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, C));
  y = ggml_silu(ctx, vocrin::graph::channel_scale_shift(ctx, y, scale, shift));
  return ggml_cont(ctx, ggml_transpose(ctx, y));  // [C, T]
}

// Args: path, threads, channels, kernel, frames.
void BM_Depthwise(benchmark::State& state) {
  const auto path = Path(state.range(0));
  const int threads = int(state.range(1));
  const int64_t C = state.range(2), k = state.range(3), T = state.range(4);
  ggml_init_params p{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, C, T);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, C);
  ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, C);
  ggml_tensor* scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, C);
  ggml_tensor* shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, C);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, threads);
  ggml_backend_buffer_t inputs = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (ggml_tensor* t : {x, w, b, scale, shift}) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    for (float& f : v) f = u(rng);
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
  }
  ggml_tensor* y = path == kRows ? vocrin::graph::depthwise_rows(ctx, x, w, b, 1, int(k - 1) / 2, int(k - 1) / 2,
                                                                 scale, shift, true)
                                 : transposed_path(ctx, x, w, b, scale, shift, path == kDirect);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
  if (!ggml_gallocr_alloc_graph(galloc, graph) || ggml_backend_graph_compute(cpu, graph) != GGML_STATUS_SUCCESS) {
    state.SkipWithError("graph");
  } else {
    for (auto _ : state)
      if (ggml_backend_graph_compute(cpu, graph) != GGML_STATUS_SUCCESS) state.SkipWithError("graph");
  }
  ggml_gallocr_free(galloc);
  ggml_backend_buffer_free(inputs);
  ggml_backend_free(cpu);
  ggml_free(ctx);
}

void shapes(benchmark::internal::Benchmark* bm) {
  const int64_t geometries[][3] = {{768, 5, 250}, {512, 9, 376}, {2048, 15, 500}, {512, 11, 171}};
  for (const auto& g : geometries)
    for (int64_t threads : {1, 2})
      for (int64_t path : {kRows, kIm2col, kDirect}) bm->Args({path, threads, g[0], g[1], g[2]});
}

}  // namespace

BENCHMARK(BM_Depthwise)
    ->Apply(shapes)
    ->ArgNames({"path", "threads", "C", "k", "T"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
