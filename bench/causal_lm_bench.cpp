// The causal decoder at the 0.6B speech-LLM geometry (28 layers of 1024, 16 query and 8 key/value
// heads of 128, q/k norm, SwiGLU 3072, a tied head of 151936 tokens) with random weights, F32 and
// Q8_0, at 1, 2 and 4 threads: a 512-token prefill (the last row's logits), one step at position
// 512, and batched steps of B = 1, 4 and 8 utterances. Time per iteration is per prefill or step;
// peak_rss_mb is the process's peak resident memory so far. VOCRIN_BENCH_LAYERS=<n> runs fewer
// layers (stated in the report).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/causal_lm/causal_lm.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/head.h"

namespace {

namespace clm = vocrin::causal_lm;

// VOCRIN_BENCH_MODEL=voxtral: the Voxtral Mini 3B decoder (30 layers of 3072, 32 query and 8
// key/value heads of 128, SwiGLU 8192, 131072 tokens; no q/k norm, its own output projection
// timed as a tied one of the same size).
struct Geometry {
  // Width, query heads, key/value heads, width of one head, feed-forward width, tokens and layers.
  // The heads need not add up to d: with the voxtral values 32 * 128 = 4096 while d is 3072, so
  // sizes on the attention side are computed from h * hd.
  int64_t d, h, hkv, hd, ff, vocab, layers;
  bool qk_norm;
};
const Geometry& geometry() {
  // The choice is made once, on the first call, and then holds for the process. Being local to the
  // function, it is also ready for the constants below, which are filled before main runs.
  static const Geometry g = [] {
    const char* m = std::getenv("VOCRIN_BENCH_MODEL");
    if (m != nullptr && std::string(m) == "voxtral") return Geometry{3072, 32, 8, 128, 8192, 131072, 30, false};
    return Geometry{1024, 16, 8, 128, 3072, 151936, 28, true};
  }();
  return g;
}
const int64_t kD = geometry().d, kH = geometry().h, kHkv = geometry().hkv, kHd = geometry().hd, kFf = geometry().ff,
              kVocab = geometry().vocab;
constexpr int32_t kPrompt = 512, kCtx = 1024;

int64_t layers() {
  // Unset, zero, negative or non-numeric text (atoi gives 0) falls back to the geometry's full
  // count. The benchmarks take their layer count from the decoder built with this value.
  const char* v = std::getenv("VOCRIN_BENCH_LAYERS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : geometry().layers;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports ru_maxrss in KiB, so 2048 becomes 2. It is a high-water mark that does not fall
  // when a decoder is freed, so a later benchmark also shows the peak of an earlier one.
  return double(u.ru_maxrss) / 1024.0;
}

// Random weights of the decoder in one CPU buffer.
struct Decoder {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  std::vector<clm::LayerWeights> layer;
  ggml_tensor *embd = nullptr, *out_norm = nullptr;
  clm::Hparams hp;

  explicit Decoder(ggml_type type) {
    const int64_t L = layers();
    // The context holds tensor headers only (no_alloc); the data goes into buf. A layer makes at
    // most 10 tensors and two more follow the loop, so 28 layers use 282 of 16 * 28 + 8 = 456
    // slots. A new weight per layer has to stay within the 16.
    ggml_init_params p{ggml_tensor_overhead() * size_t(16 * L + 8), nullptr, true};
    ctx = ggml_init(p);
    // Matrices take the benchmarked type, with the input width first; the norm vectors below stay
    // F32 whatever that type is.
    auto m = [&](int64_t a, int64_t b) { return ggml_new_tensor_2d(ctx, type, a, b); };
    auto v = [&](int64_t a) { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a); };
    for (int64_t l = 0; l < L; ++l) {
      clm::LayerWeights w;
      w.attn_norm = v(kD);
      w.ffn_norm = v(kD);
      w.wq = m(kD, kH * kHd);
      w.wk = m(kD, kHkv * kHd);
      w.wv = m(kD, kHkv * kHd);
      w.wo = m(kH * kHd, kD);
      if (geometry().qk_norm) {
        w.q_norm = v(kHd);
        w.k_norm = v(kHd);
      }
      // Gate and up projections share one matrix, hence twice the width: 6144 outputs for a
      // feed-forward of 3072. Their product is kFf wide again, which is what ffn_down takes.
      w.gate_up = m(kD, 2 * kFf);
      w.ffn_down = m(kFf, kD);
      layer.push_back(w);
    }
    embd = m(kD, kVocab);
    out_norm = v(kD);
    // Gives memory to the tensors that exist in ctx at this point, so every weight must be created
    // above it.
    buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    // The fixed seed and the fixed creation order give F32 and Q8_0 the same values before
    // rounding.
    std::mt19937 rng(5);
    std::vector<float> row;
    std::vector<uint8_t> q;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
      // Only the norm vectors are one-dimensional here. They get values around 1 (0.9 to 1.1); a
      // matrix gets values around 0 within 1/sqrt(input width), for example 0.03125 for 1024, so
      // that activations keep a moderate size through the layers.
      const bool norm = ggml_n_dims(t) == 1;
      const float scale = norm ? 0.1f : 1.0f / std::sqrt(float(t->ne[0]));
      std::uniform_real_distribution<float> dist(-scale, scale);
      row.resize(size_t(ggml_nelements(t)));
      for (float& x : row) x = (norm ? 1.0f : 0.0f) + dist(rng);
      if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_set(t, row.data(), 0, ggml_nbytes(t));
      } else {
        q.resize(ggml_nbytes(t));
        // Quantizes ne[1] rows of ne[0] values each. The row length must be a multiple of the
        // type's block, 32 for Q8_0, which a changed geometry has to respect.
        ggml_quantize_chunk(t->type, row.data(), q.data(), 0, t->ne[1], t->ne[0], nullptr);
        ggml_backend_tensor_set(t, q.data(), 0, q.size());
      }
    }
    hp.n_head = kH;
    hp.n_head_kv = kHkv;
    hp.head_dim = kHd;
    hp.n_ctx_orig = 65536;
    hp.rms_eps = 1e-6f;
    hp.rope_freq_base = 1e6f;
  }
  ~Decoder() {
    // The buffer goes before the backend it was allocated from.
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(cpu);
  }
};

// Builds the decoder on first use and keeps it across the thread and batch variants of one type.
// Asking for another type destroys the previous decoder, so a reference must not be kept across
// such a call.
Decoder& decoder(ggml_type type) {
  static std::map<ggml_type, std::unique_ptr<Decoder>> all;
  auto it = all.find(type);
  if (it == all.end()) {
    all.clear();  // one model in memory at a time
    it = all.emplace(type, std::make_unique<Decoder>(type)).first;
  }
  return *it->second;
}

// A graph over the decoder with its inputs, computed in the loop.
struct Run {
  ggml_context* ctx = nullptr;
  ggml_cgraph* gf = nullptr;
  ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  // Input values wait here as bytes, because a tensor has no memory until finish allocates the
  // graph.
  std::vector<std::pair<ggml_tensor*, std::vector<uint8_t>>> inputs;
  Run() {
    ggml_init_params p{ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false), nullptr, true};
    ctx = ggml_init(p);
    gf = ggml_new_graph_custom(ctx, 16384, false);
  }
  ~Run() {
    ggml_gallocr_free(alloc);
    ggml_free(ctx);
  }
  template <typename T>
  ggml_tensor* input(ggml_type type, int64_t a, int64_t b, int64_t c, int64_t d, const std::vector<T>& v) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, a, b, c, d);
    ggml_set_input(t);
    ggml_set_output(t);  // kept intact for every computation of the loop
    std::vector<uint8_t> bytes(v.size() * sizeof(T));
    std::memcpy(bytes.data(), v.data(), bytes.size());
    inputs.emplace_back(t, std::move(bytes));
    return t;
  }
  // Must come last, after all inputs and nodes exist: it allocates the graph and only then uploads
  // the saved values. False means the allocation failed and nothing was uploaded.
  bool finish(ggml_tensor* out) {
    ggml_set_output(out);
    ggml_build_forward_expand(gf, out);
    if (!ggml_gallocr_alloc_graph(alloc, gf)) return false;
    for (auto& [t, b] : inputs) ggml_backend_tensor_set(t, b.data(), 0, b.size());
    return true;
  }
};

// Mask of T rows by n_kv cache positions, the first row standing at position `past`: 512 x 512
// from 0 for the prefill, one row of 1024 at 512 for the step.
std::vector<ggml_fp16_t> causal(int32_t n_kv, int32_t T, int32_t past) {
  std::vector<ggml_fp16_t> m(size_t(n_kv) * size_t(T));
  clm::prefill_mask(m.data(), n_kv, T, past);
  return m;
}

ggml_tensor* head(ggml_context* ctx, const Decoder& d, ggml_tensor* x) {
  return vocrin::graph::tied_logits(ctx, vocrin::graph::rms_norm(ctx, x, d.out_norm, d.hp.rms_eps), d.embd);
}

void BM_Prefill(benchmark::State& state) {
  const auto type = static_cast<ggml_type>(state.range(0));
  Decoder& d = decoder(type);
  ggml_backend_cpu_set_n_threads(d.cpu, int(state.range(1)));
  clm::KvCache kv;
  if (!clm::kv_init(&kv, d.cpu, kCtx, kHkv, kHd, int64_t(d.layer.size()), 1)) return state.SkipWithError("cache");
  Run r;
  // A constant vector stands in for the token embeddings, so no embedding lookup is part of the
  // time.
  std::vector<float> x0(size_t(kD) * kPrompt, 0.01f);
  std::vector<int32_t> pos(kPrompt);
  for (int32_t i = 0; i < kPrompt; ++i) pos[size_t(i)] = i;
  ggml_tensor* x = r.input(GGML_TYPE_F32, kD, kPrompt, 1, 1, x0);
  ggml_tensor* mask = r.input(GGML_TYPE_F16, kPrompt, kPrompt, 1, 1, causal(kPrompt, kPrompt, 0));
  ggml_tensor* p = r.input(GGML_TYPE_I32, kPrompt, 1, 1, 1, pos);
  for (size_t l = 0; l < d.layer.size(); ++l) {
    clm::PrefillOptions o;
    o.use_flash = true;
    // Only the last layer drops the other rows, since earlier layers need all 512. The head then
    // computes one row of logits instead of 512.
    o.last_only = l + 1 == d.layer.size();
    x = clm::block_prefill(r.ctx, r.gf, x, d.layer[l], d.hp, kv, int32_t(l), kPrompt, mask, p, o, 1);
  }
  if (!r.finish(head(r.ctx, d, x))) return state.SkipWithError("alloc");
  for (auto _ : state) ggml_backend_graph_compute(d.cpu, r.gf);
  // The library multiplies the value by the iterations and divides by the time: 0.5 s per prefill
  // gives 1024 tokens per second.
  state.counters["tokens_per_s"] = benchmark::Counter(double(kPrompt), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_mb"] = peak_rss_mb();
  kv.release();
}

void BM_Step(benchmark::State& state) {
  const auto type = static_cast<ggml_type>(state.range(0));
  const int32_t B = int32_t(state.range(2));
  Decoder& d = decoder(type);
  ggml_backend_cpu_set_n_threads(d.cpu, int(state.range(1)));
  clm::KvCache kv;
  if (!clm::kv_init_batched(&kv, d.cpu, kCtx, kHkv, kHd, int64_t(d.layer.size()), 1, B))
    return state.SkipWithError("cache");
  Run r;
  const std::vector<float> x0(size_t(kD) * size_t(B), 0.01f);
  ggml_tensor* x = r.input(GGML_TYPE_F32, kD, B, 1, 1, x0);
  std::vector<ggml_fp16_t> mask;
  // The utterances all stand at the same position, so one mask row is repeated B times: 4 * 1024
  // values for B = 4.
  for (int32_t b = 0; b < B; ++b) {
    const auto m = causal(kCtx, 1, kPrompt);
    mask.insert(mask.end(), m.begin(), m.end());
  }
  ggml_tensor* mk = r.input(GGML_TYPE_F16, kCtx, 1, 1, B, mask);
  // Position and cache row are 512 for each utterance and are not advanced, so every iteration
  // repeats the same step and its cost does not drift with the length.
  ggml_tensor* p = r.input(GGML_TYPE_I32, B, 1, 1, 1, std::vector<int32_t>(size_t(B), kPrompt));
  ggml_tensor* rows = r.input(GGML_TYPE_I64, 1, B, 1, 1, std::vector<int64_t>(size_t(B), kPrompt));
  for (size_t l = 0; l < d.layer.size(); ++l) {
    // A single utterance takes the unbatched block, which wants the mask and row index without
    // their batch dimensions. The B = 1 figure therefore measures a different path from B = 4 and
    // 8.
    if (B == 1)
      x = clm::block_step(r.ctx, r.gf, x, d.layer[l], d.hp, kv, int32_t(l), kCtx, ggml_reshape_2d(r.ctx, mk, kCtx, 1),
                          p, ggml_reshape_1d(r.ctx, rows, 1), true);
    else
      x = clm::block_step_batched(r.ctx, r.gf, x, d.layer[l], d.hp, kv, int32_t(l), kCtx, B, mk, p, rows, true);
  }
  // The greedy pick is part of the graph and so of the time; the output is one token id per
  // utterance.
  if (!r.finish(ggml_argmax(r.ctx, head(r.ctx, d, x)))) return state.SkipWithError("alloc");
  for (auto _ : state) ggml_backend_graph_compute(d.cpu, r.gf);
  state.counters["tokens_per_s"] = benchmark::Counter(double(B), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_mb"] = peak_rss_mb();
  kv.release();
}

// The type is the outermost loop so that runs of one type follow each other and decoder() builds
// its weights once for them. This gives 6 prefill runs and 18 step runs.
void Args(benchmark::internal::Benchmark* b, bool batched) {
  for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_Q8_0})
    for (int threads : {1, 2, 4})
      for (int B : batched ? std::vector<int>{1, 4, 8} : std::vector<int>{1}) b->Args({int(t), threads, B});
}

// Wall time is used because the compute threads do work that the main thread's processor time
// would not show.
BENCHMARK(BM_Prefill)->Apply([](auto* b) { Args(b, false); })->ArgNames({"type", "threads", "B"})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Step)->Apply([](auto* b) { Args(b, true); })->ArgNames({"type", "threads", "B"})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
