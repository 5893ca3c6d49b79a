// Our CPU kernels alone, at the shapes of the Whisper-tiny encoder (1500 frames, width 384, 6
// heads): the linear layer (with and without its GELU), attention, the GELU and the layer norm
// (and the decoder step's attention over a base-width cross cache),
// each one node of a graph on the CPU back end at 1 and 2 threads; the products by weight type
// against the stock product for 1-31 tokens (BM_FewTokens: where chosen_linear() takes ours) and
// at Whisper small's encoder shapes (BM_TypedEncoderLinear) and the conformer families' shapes
// (BM_ConformerLinear), and the K-quants against Q8_0 (BM_KQuantLinear). The counter "gflops" is the
// node's multiply-adds (two operations each) per second; BM_FmaPeak gives one core's limit beside
// it (twelve independent chains of vector fused multiply-adds), BM_MaddPeak the integer one of
// the AVX2 Q8_0 product (16-bit dot products and their sums, counted as two operations a pair
// of values, as "gflops" counts a multiply-add).
#include <benchmark/benchmark.h>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "ggml_ext/attention.h"
#include "ggml_ext/gelu.h"
#include "ggml_ext/layer_norm.h"
#include "ggml_ext/linear.h"

namespace {

constexpr int64_t kFrames = 1500, kWidth = 384, kHeads = 6;

// One graph over F32 inputs of the given shapes (random values), the inputs in a buffer marked as
// model weights so that the linear layer packs them once, as it does a model's.
class Graph {
 public:
  using Build = std::function<ggml_tensor*(ggml_context*, const std::vector<ggml_tensor*>&)>;
  // `types`: the inputs' types (F32 where not given; F16 and Q8_0 from random F32 values);
  // `model`: the buffer marked as a model's weights.
  Graph(const std::vector<std::vector<int64_t>>& shapes, const Build& build, int threads,
        const std::vector<ggml_type>& types = {}, bool model = true) {
    ggml_init_params p{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
    ctx_ = ggml_init(p);
    std::vector<ggml_tensor*> in;
    for (size_t i = 0; i < shapes.size(); ++i)
      in.push_back(ggml_new_tensor(ctx_, i < types.size() ? types[i] : GGML_TYPE_F32, int(shapes[i].size()),
                                   shapes[i].data()));
    cpu_ = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu_, threads);
    weights_ = ggml_backend_alloc_ctx_tensors(ctx_, cpu_);
    if (model) ggml_backend_buffer_set_usage(weights_, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (ggml_tensor* t : in) {
      std::vector<float> v(size_t(ggml_nelements(t)));
      for (float& x : v) x = u(rng);
      std::vector<char> bytes(ggml_nbytes(t));
      if (t->type == GGML_TYPE_F32) std::memcpy(bytes.data(), v.data(), bytes.size());
      else ggml_quantize_chunk(t->type, v.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
      ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
    graph_ = ggml_new_graph(ctx_);
    ggml_tensor* out = build(ctx_, in);
    galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu_));
    if (out == nullptr) return;  // operands refused
    ggml_build_forward_expand(graph_, out);
    ok_ = ggml_gallocr_alloc_graph(galloc_, graph_);
  }
  ~Graph() {
    ggml_gallocr_free(galloc_);
    vocrin::ggml_ext::release_packed_weights(weights_);
    ggml_backend_buffer_free(weights_);
    ggml_backend_free(cpu_);
    ggml_free(ctx_);
  }
  bool run() { return ok_ && ggml_backend_graph_compute(cpu_, graph_) == GGML_STATUS_SUCCESS; }

 private:
  ggml_context* ctx_ = nullptr;
  ggml_backend_t cpu_ = nullptr;
  ggml_backend_buffer_t weights_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_gallocr_t galloc_ = nullptr;
  bool ok_ = false;
};

void time(benchmark::State& state, Graph& g, double multiply_adds) {
  if (!g.run()) {
    state.SkipWithError("graph");
    return;
  }
  for (auto _ : state)
    if (!g.run()) state.SkipWithError("graph");
  state.counters["gflops"] =
      benchmark::Counter(2.0 * multiply_adds / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// One core's issue rate of vector fused multiply-adds: twelve chains, more than the two pipes'
// latency needs, in one loop of assembly (written in C the compiler folds chains of the same
// values into one and the figure counts operations it never ran). The widest registers the
// processor has (asked at run time: the bench is not built for this machine's instructions).
#if defined(__x86_64__)
#define VOCRIN_FMA(w, r) "vfmadd231ps %%" w "14, %%" w "15, %%" w #r "\n\t"
#define VOCRIN_FMA12(w)                                                                                         \
  VOCRIN_FMA(w, 0) VOCRIN_FMA(w, 1) VOCRIN_FMA(w, 2) VOCRIN_FMA(w, 3) VOCRIN_FMA(w, 4) VOCRIN_FMA(w, 5)         \
  VOCRIN_FMA(w, 6) VOCRIN_FMA(w, 7) VOCRIN_FMA(w, 8) VOCRIN_FMA(w, 9) VOCRIN_FMA(w, 10) VOCRIN_FMA(w, 11)
#define VOCRIN_FMA_CLOBBERS \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm14", "xmm15", "cc"
#endif

void BM_FmaPeak(benchmark::State& state) {
#if defined(__x86_64__)
  constexpr int64_t kIters = 1 << 20;
  const bool zmm = __builtin_cpu_supports("avx512f");
  if (!zmm && !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) {
    state.SkipWithError("no fused multiply-add");
    return;
  }
  for (auto _ : state) {
    int64_t n = kIters;
    if (zmm)
      asm volatile("vpxord %%zmm14, %%zmm14, %%zmm14\n\tvpxord %%zmm15, %%zmm15, %%zmm15\n\t"
                   "1:\n\t" VOCRIN_FMA12("zmm") "dec %0\n\tjnz 1b"
                   : "+r"(n)::VOCRIN_FMA_CLOBBERS);
    else
      asm volatile("vxorps %%ymm14, %%ymm14, %%ymm14\n\tvxorps %%ymm15, %%ymm15, %%ymm15\n\t"
                   "1:\n\t" VOCRIN_FMA12("ymm") "dec %0\n\tjnz 1b"
                   : "+r"(n)::VOCRIN_FMA_CLOBBERS);
  }
  const double lanes = zmm ? 16 : 8;
  state.counters["gflops"] =
      benchmark::Counter(2.0 * 12 * lanes * double(kIters) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
#else
  state.SkipWithError("x86 only");
#endif
}

// One core's rate of the AVX2 Q8_0 product's inner step: a 16-bit dot product of pairs
// (vpmaddwd) and its sum into an accumulator (vpaddd), six independent chains; "gflops" counts
// two operations a product, as for a multiply-add.
void BM_MaddPeak(benchmark::State& state) {
#if defined(__x86_64__)
  constexpr int64_t kIters = 1 << 20;
  if (!__builtin_cpu_supports("avx2")) {
    state.SkipWithError("no AVX2");
    return;
  }
  for (auto _ : state) {
    int64_t n = kIters;
    asm volatile("vpxor %%ymm14, %%ymm14, %%ymm14\n\tvpxor %%ymm15, %%ymm15, %%ymm15\n\t"
                 "1:\n\t"
                 "vpmaddwd %%ymm14, %%ymm15, %%ymm0\n\tvpaddd %%ymm0, %%ymm8, %%ymm8\n\t"
                 "vpmaddwd %%ymm14, %%ymm15, %%ymm1\n\tvpaddd %%ymm1, %%ymm9, %%ymm9\n\t"
                 "vpmaddwd %%ymm14, %%ymm15, %%ymm2\n\tvpaddd %%ymm2, %%ymm10, %%ymm10\n\t"
                 "vpmaddwd %%ymm14, %%ymm15, %%ymm3\n\tvpaddd %%ymm3, %%ymm11, %%ymm11\n\t"
                 "vpmaddwd %%ymm14, %%ymm15, %%ymm4\n\tvpaddd %%ymm4, %%ymm12, %%ymm12\n\t"
                 "vpmaddwd %%ymm14, %%ymm15, %%ymm5\n\tvpaddd %%ymm5, %%ymm13, %%ymm13\n\t"
                 "dec %0\n\tjnz 1b"
                 : "+r"(n)
                 :
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13",
                   "xmm14", "xmm15", "cc");
  }
  state.counters["gflops"] =
      benchmark::Counter(2.0 * 6 * 16 * double(kIters) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
#else
  state.SkipWithError("x86 only");
#endif
}

// Args: threads, K, M, GELU (0/1); N = 1500 tokens.
void BM_Linear(benchmark::State& state) {
  const int64_t K = state.range(1), M = state.range(2);
  const bool gelu = state.range(3) != 0;
  Graph g({{K, M}, {M}, {K, kFrames}},
          [&](ggml_context* ctx, const std::vector<ggml_tensor*>& in) {
            return vocrin::ggml_ext::linear(ctx, in[2], in[0], in[1],
                                            gelu ? vocrin::ggml_ext::Activation::gelu_erf
                                                 : vocrin::ggml_ext::Activation::none);
          },
          int(state.range(0)));
  time(state, g, double(K) * double(M) * double(kFrames));
}

// Self-attention over the encoder's head views of one [3 * E, T] projection.
// Args: threads, frames, width, heads (Whisper tiny's, and the SAN-M encoders' 171 rows of 4
// heads of 128).
void BM_Attention(benchmark::State& state) {
  const int64_t T = state.range(1), E = state.range(2), H = state.range(3), hd = E / H;
  Graph g({{3 * E, T}},
          [&](ggml_context* ctx, const std::vector<ggml_tensor*>& in) {
            ggml_tensor* x = in[0];
            ggml_tensor* part[3];
            for (int i = 0; i < 3; ++i)
              part[i] = ggml_permute(
                  ctx, ggml_view_3d(ctx, x, hd, H, T, sizeof(float) * hd, x->nb[1], sizeof(float) * E * i), 0, 2, 1, 3);
            return vocrin::ggml_ext::attention(ctx, part[0], part[1], part[2], 1.0f / std::sqrt(float(hd)));
          },
          int(state.range(0)));
  time(state, g, 2.0 * double(T) * double(T) * double(E));
}

// The decoder step's attention: one query per head over a cross cache of 1500 rows at the base
// width (512, 8 heads), as the step reads it (rows of every head, F32).
void BM_StepAttention(benchmark::State& state) {
  constexpr int64_t E = 512, H = 8, hd = E / H;
  Graph g({{E, 1}, {E, kFrames}, {E, kFrames}},
          [&](ggml_context* ctx, const std::vector<ggml_tensor*>& in) {
            ggml_tensor* q = ggml_permute(ctx, ggml_reshape_3d(ctx, in[0], hd, H, 1), 0, 2, 1, 3);
            auto heads = [&](ggml_tensor* t) {
              return ggml_view_3d(ctx, t, hd, kFrames, H, t->nb[1], sizeof(float) * hd, 0);
            };
            return vocrin::ggml_ext::step_attention(ctx, q, heads(in[1]), heads(in[2]), nullptr,
                                                    1.0f / std::sqrt(float(hd)));
          },
          int(state.range(0)));
  time(state, g, 2.0 * double(kFrames) * double(E));
}

// The GELU alone over the first feed-forward layer's output; "gflops" counts one per value.
void BM_Gelu(benchmark::State& state) {
  Graph g({{4 * kWidth, kFrames}},
          [&](ggml_context* ctx, const std::vector<ggml_tensor*>& in) { return vocrin::ggml_ext::gelu_erf(ctx, in[0]); },
          int(state.range(0)));
  time(state, g, 0.5 * double(4 * kWidth * kFrames));
}

void BM_LayerNorm(benchmark::State& state) {
  Graph g({{kWidth, kFrames}, {kWidth}, {kWidth}},
          [&](ggml_context* ctx, const std::vector<ggml_tensor*>& in) {
            return vocrin::ggml_ext::layer_norm(ctx, in[0], in[1], in[2], 1e-5f);
          },
          int(state.range(0)));
  time(state, g, 0.5 * double(kWidth * kFrames));
}

void linear_shapes(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 2}) {
    b->Args({threads, kWidth, 3 * kWidth, 0});      // query, key and value
    b->Args({threads, kWidth, kWidth, 0});          // attention output
    b->Args({threads, kWidth, 4 * kWidth, 1});      // feed-forward up, with the GELU
    b->Args({threads, 4 * kWidth, kWidth, 0});      // feed-forward down
  }
}

void BM_EncoderLinear(benchmark::State& state) { BM_Linear(state); }

// The base (width 512) and small (768) encoders' products, for the per-core rate against ONNX
// Runtime's MatMul at the same shapes.
void encoder_shapes(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 2, 4})
    for (int64_t d : {512, 768}) {
      b->Args({threads, d, 3 * d, 0});
      b->Args({threads, d, 4 * d, 1});
      b->Args({threads, d, 4 * d, 0});  // the same without the GELU: the epilogue's cost
      b->Args({threads, 4 * d, d, 0});
    }
}

ggml_type weight_type(int64_t i) {
  constexpr ggml_type kTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K,
                                  GGML_TYPE_Q6_K};
  return kTypes[i];
}

// Products of a model's F32 (0), F16 (1), Q8_0 (2), Q4_K (3), Q5_K (4) or Q6_K (5) weights with a bias. Args: threads, type, K,
// M, N tokens, kernel: 0 ours (token_linear() below 32 tokens, linear() from 32), 1 the stock product
// and the bias added, 2 the few-token kernel on weights that are not a model's (their rows as stored).
void BM_TypedLinear(benchmark::State& state) {
  const int64_t K = state.range(2), M = state.range(3), N = state.range(4), kernel = state.range(5);
  Graph g({{K, M}, {M}, {K, N}},
          [&](ggml_context* ctx, const std::vector<ggml_tensor*>& in) -> ggml_tensor* {
            if (kernel == 1) return ggml_add(ctx, ggml_mul_mat(ctx, in[0], in[2]), in[1]);
            if (N >= 32) return vocrin::ggml_ext::linear(ctx, in[2], in[0], in[1]);
            if (!vocrin::ggml_ext::token_linear_supported(in[2], in[0], in[1])) return nullptr;
            return vocrin::ggml_ext::token_linear(ctx, in[2], in[0], in[1]);
          },
          int(state.range(0)), {weight_type(state.range(1))}, kernel != 2);
  time(state, g, double(K) * double(M) * double(N));
}

// A stream step's products (the 0.6B conformer: width 1024, feed-forward 4096) at 1-31 tokens.
void few_token_shapes(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 2})
    for (int type : {0, 1, 2})
      for (int64_t n : {1, 2, 4, 6, 8, 12, 14, 16, 24, 31})
        for (int kernel : {0, 1}) {
          b->Args({threads, type, 1024, 1024, n, kernel});
          b->Args({threads, type, 1024, 4096, n, kernel});
          b->Args({threads, type, 4096, 1024, n, kernel});
          if (kernel == 0 && type != 2 && n <= 4) b->Args({threads, type, 1024, 4096, n, 2});
        }
}

// Whisper small's encoder products (1500 tokens) by weight type.
void typed_encoder_shapes(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 2, 4})
    for (int type : {0, 1, 2}) {
      b->Args({threads, type, 768, 3 * 768, 1500, 0});
      b->Args({threads, type, 768, 3072, 1500, 0});
      b->Args({threads, type, 3072, 768, 1500, 0});
    }
}

// The conformer families' products at their widths and token counts (Cohere: width 1280 over 10 s,
// 125 frames, and its 249 positions; Parakeet 0.6B: 1024 over 30 s; Canary 180M and Sortformer:
// 512 over 30 s), feed-forward 4x and the convolution module's first pointwise step 2x, F32 and
// Q8_0.
void conformer_shapes(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 2, 4})
    for (int type : {0, 2})
      for (auto [d, n] : {std::pair<int64_t, int64_t>{1280, 125}, {1024, 375}, {512, 375}}) {
        b->Args({threads, type, d, d, n, 0});
        b->Args({threads, type, d, 2 * d, n, 0});
        b->Args({threads, type, d, 4 * d, n, 0});
        b->Args({threads, type, 4 * d, d, n, 0});
        if (d == 1280) b->Args({threads, type, d, d, 2 * n - 1, 0});
      }
}

// The SAN-M encoders' products (SenseVoice Small, FunASR-Nano: width 512, feed-forward 2048, 171
// rows over 10 s; the up projection spaced by 16 rows), F32 and Q8_0.
void sanm_shapes(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 2, 4})
    for (int type : {0, 2}) {
      b->Args({threads, type, 512, 1536, 171, 0});
      b->Args({threads, type, 512, 512, 171, 0});
      b->Args({threads, type, 512, 2048, 171, 0});
      b->Args({threads, type, 2048, 512, 171, 0});
    }
}

// The K-quants of the catalog's smaller files at the conformer and encoder shapes, ours and the
// stock product, against Q8_0.
void k_quant_shapes(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 4})
    for (int type : {2, 3, 4, 5})
      for (int kernel : {0, 1}) {
        if (type == 2 && kernel == 1) continue;
        b->Args({threads, type, 1024, 4096, 375, kernel});
        b->Args({threads, type, 4096, 1024, 375, kernel});
        b->Args({threads, type, 768, 2304, 1500, kernel});
      }
}

BENCHMARK(BM_FmaPeak)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaddPeak)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TypedLinear)->Name("BM_FewTokens")->Apply(few_token_shapes)
    ->ArgNames({"threads", "type", "K", "M", "N", "kernel"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TypedLinear)->Name("BM_TypedEncoderLinear")->Apply(typed_encoder_shapes)
    ->ArgNames({"threads", "type", "K", "M", "N", "kernel"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedLinear)->Name("BM_ConformerLinear")->Apply(conformer_shapes)
    ->ArgNames({"threads", "type", "K", "M", "N", "kernel"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedLinear)->Name("BM_KQuantLinear")->Apply(k_quant_shapes)
    ->ArgNames({"threads", "type", "K", "M", "N", "kernel"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedLinear)->Name("BM_SanmLinear")->Apply(sanm_shapes)
    ->ArgNames({"threads", "type", "K", "M", "N", "kernel"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Linear)->Apply(linear_shapes)->ArgNames({"threads", "K", "M", "gelu"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncoderLinear)->Apply(encoder_shapes)->ArgNames({"threads", "K", "M", "gelu"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Attention)
    ->ArgsProduct({{1, 2}, {kFrames}, {kWidth}, {kHeads}})
    ->ArgsProduct({{1, 2}, {171}, {512}, {4}})
    ->ArgNames({"threads", "T", "E", "H"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepAttention)->Arg(1)->Arg(2)->ArgName("threads")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gelu)->Arg(1)->Arg(2)->ArgName("threads")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerNorm)->Arg(1)->Arg(2)->ArgName("threads")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
