// The CPU back end's IQ-panel matrix product against the stock path, for every panel type. The
// stock numbers come from a second run of this program with GGML_NO_IQ_PANEL set (the switch is
// read once per process); the parent prints both and the speed-up. Bar: the panel is at least as
// fast wherever its gate takes the product.
//   iq_panel_bench [benchmark flags]     e.g. --benchmark_filter=IQ4_XS
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"

extern char ** environ;

namespace {

const ggml_type kTypes[] = {GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS, GGML_TYPE_IQ3_XXS, GGML_TYPE_IQ1_S,
                            GGML_TYPE_IQ3_S,   GGML_TYPE_IQ2_S,  GGML_TYPE_IQ4_XS,  GGML_TYPE_IQ1_M};

struct Product {
  ggml_context * ctx = nullptr;
  ggml_cgraph * gf = nullptr;
  ~Product() {
    if (ctx) ggml_free(ctx);
  }
};

std::vector<uint8_t> quantized(ggml_type type, int64_t k, int64_t rows) {
  std::mt19937 rng(1234);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> w(k * rows);
  for (auto & x : w) x = dist(rng);
  std::vector<float> ones(k, 1.0f);
  std::vector<uint8_t> q(ggml_row_size(type, k) * rows);
  ggml_quantize_chunk(type, w.data(), q.data(), 0, rows, k, ggml_quantize_requires_imatrix(type) ? ones.data() : nullptr);
  return q;
}

// y = W x with W [k, m] of `type`, x [k, n]; or, with experts > 0, an expert product with
// `experts` weights of [k, m], two chosen per column
void build(Product & p, ggml_type type, int64_t k, int64_t m, int64_t n, int experts) {
  const int n_as = experts > 0 ? experts : 1;
  // weights, activations, output and the graph
  const size_t bytes = ggml_row_size(type, k) * m * n_as + (k + m) * n * 4 * 4 + 64 * 1024 * 1024;
  ggml_init_params ip = {bytes, nullptr, false};
  p.ctx = ggml_init(ip);
  ggml_tensor * w = ggml_new_tensor_3d(p.ctx, type, k, m, n_as);
  // one expert's rows quantised once and repeated: the timing does not depend on the values
  const auto q = quantized(type, k, m);
  for (int e = 0; e < n_as; ++e) memcpy(static_cast<char *>(w->data) + e * q.size(), q.data(), q.size());
  ggml_tensor * out;
  if (experts > 0) {
    ggml_tensor * x = ggml_new_tensor_3d(p.ctx, GGML_TYPE_F32, k, 2, n);
    ggml_tensor * ids = ggml_new_tensor_2d(p.ctx, GGML_TYPE_I32, 2, n);
    for (int64_t i = 0; i < ggml_nelements(x); ++i) static_cast<float *>(x->data)[i] = std::sin(0.01f * i);
    for (int64_t t = 0; t < n; ++t) {
      static_cast<int32_t *>(ids->data)[2 * t] = t % experts;
      static_cast<int32_t *>(ids->data)[2 * t + 1] = (t * 3 + 1) % experts;
    }
    out = ggml_mul_mat_id(p.ctx, w, x, ids);
  } else {
    ggml_tensor * x = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, k, n);
    for (int64_t i = 0; i < ggml_nelements(x); ++i) static_cast<float *>(x->data)[i] = std::sin(0.01f * i);
    out = ggml_mul_mat(p.ctx, w, x);
  }
  p.gf = ggml_new_graph(p.ctx);
  ggml_build_forward_expand(p.gf, out);
}

void BM_MulMat(benchmark::State & state, ggml_type type, int64_t k, int64_t m, int experts) {
  const int64_t n = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  Product p;
  build(p, type, k, m, n, experts);
  // One plan and work buffer for every iteration, as a back end keeps them; the panel's work
  // size is part of the plan.
  ggml_cplan plan = ggml_graph_plan(p.gf, threads, nullptr);
  std::vector<uint8_t> work(plan.work_size);
  plan.work_data = work.data();
  for (auto _ : state) ggml_graph_compute(p.gf, &plan);
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * k * m * n * (experts > 0 ? 2 : 1), benchmark::Counter::kIsIterationInvariantRate,
                                                 benchmark::Counter::kIs1000);
  state.SetLabel(getenv("GGML_NO_IQ_PANEL") ? "stock" : "panel");
}

void register_all() {
  const std::pair<int64_t, int64_t> shapes[] = {{4096, 4096}, {1024, 3072}, {3072, 1024}};
  for (ggml_type t : kTypes) {
    for (auto [k, m] : shapes) {
      const std::string name = std::string("MulMat/") + ggml_type_name(t) + "/" + std::to_string(k) + "x" + std::to_string(m);
      auto * b = benchmark::RegisterBenchmark(name.c_str(), BM_MulMat, t, k, m, 0);
      b->ArgNames({"cols", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
      for (int64_t cols : {8, 32, 128, 512})
        for (int64_t th : {1, 2, 4}) b->Args({cols, th});
    }
    const std::string name = std::string("MulMatId8/") + ggml_type_name(t) + "/2048x1024";
    benchmark::RegisterBenchmark(name.c_str(), BM_MulMat, t, int64_t(2048), int64_t(1024), 8)
        ->ArgNames({"tokens", "threads"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Args({64, 2})
        ->Args({256, 4});
  }
}

// the same benchmarks in a child with the panel switched off, results as JSON in `out`
bool run_stock(int argc, char ** argv, const std::string & out) {
  std::vector<std::string> args = {"/proc/self/exe"};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back("--benchmark_out=" + out);
  args.push_back("--benchmark_out_format=json");
  std::vector<char *> av;
  for (auto & a : args) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> env = {"GGML_NO_IQ_PANEL="};
  for (char ** e = environ; *e; ++e)
    if (strncmp(*e, "GGML_NO_IQ_PANEL=", 17) != 0) env.push_back(*e);
  std::vector<char *> ev;
  for (auto & e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), ev.data()) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::map<std::string, double> times(const std::string & path) {
  std::map<std::string, double> t;
  std::ifstream f(path);
  if (!f) return t;
  const auto j = nlohmann::json::parse(f, nullptr, false);
  if (j.is_discarded()) return t;
  for (const auto & b : j["benchmarks"]) t[b["name"].get<std::string>()] = b["real_time"].get<double>();
  return t;
}

}  // namespace

int main(int argc, char ** argv) {
  register_all();
  const bool child = getenv("GGML_NO_IQ_PANEL") != nullptr;
  if (child) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  const std::string stock_out = "/tmp/iq_panel_bench_stock_" + std::to_string(getpid()) + ".json";
  const std::string panel_out = "/tmp/iq_panel_bench_panel_" + std::to_string(getpid()) + ".json";
  std::printf("stock path (GGML_NO_IQ_PANEL set):\n");
  std::fflush(stdout);
  if (!run_stock(argc, argv, stock_out)) {
    std::fprintf(stderr, "the stock run failed\n");
    return 1;
  }
  std::printf("\npanel:\n");
  std::fflush(stdout);
  std::vector<char *> av(argv, argv + argc);
  std::string o1 = "--benchmark_out=" + panel_out, o2 = "--benchmark_out_format=json";
  av.push_back(o1.data());
  av.push_back(o2.data());
  int ac = static_cast<int>(av.size());
  benchmark::Initialize(&ac, av.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto stock = times(stock_out), panel = times(panel_out);
  std::printf("\n%-52s %12s %12s %8s\n", "case", "stock ms", "panel ms", "speed-up");
  int slower = 0;
  for (const auto & [name, ms] : panel) {
    auto it = stock.find(name);
    if (it == stock.end()) continue;
    const double s = it->second / ms;
    if (s < 1.0) ++slower;
    std::printf("%-52s %12.3f %12.3f %7.2fx%s\n", name.c_str(), it->second, ms, s, s < 1.0 ? "  slower" : "");
  }
  std::printf("%d case(s) where the panel is slower than the stock path\n", slower);
  std::remove(stock_out.c_str());
  std::remove(panel_out.c_str());
  return 0;
}
