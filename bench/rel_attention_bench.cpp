// One conformer layer at Parakeet TDT 0.6B's and Canary 1B's widths (1024 wide, 8 heads,
// feed-forward 4096, kernel 9; F32 random weights in a weights buffer, as a loaded model's) on the
// CPU back end, and its relative-position attention alone, each built twice: through our kernel
// (ggml_ext::rel_attention) and through the stock operations (VOCRIN_NO_REL_ATTENTION). The four
// graphs run in turn, run by run, so that the machine's load falls on each alike.
//
//   rel_attention_bench [--seconds 10,30] [--threads 1,2,4] [--reps 9] [--profile 1]
//
// Prints the best and the median of each graph; --profile adds the time of the nodes of both
// attention graphs by operation at one thread (the shortest of the runs). Pin it with taskset.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/blocks/conformer.h"
#include "core/graph/blocks/linear.h"
#include "peer/node_profile.h"

namespace {

// kD must divide evenly by kH, here into 128 values per head, since the position biases are shaped
// kD / kH by kH.
constexpr int64_t kD = 1024, kH = 8, kFF = 4096, kKernel = 9;

// Splits at commas, so "10,30" gives {10, 30}; an item that is not a number becomes 0 through
// atoi, and an empty string gives an empty list.
std::vector<int> ints(const std::string& s) {
  std::vector<int> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::atoi(item.c_str()));
  return out;
}

// Owns the tensor headers (ctx) and their data (buffer). The graphs hold pointers to these
// weights, so the layer must outlive every Graph built on it.
struct Layer {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  vocrin::conformer::LayerWeights w;

  // Works in passes: add() records each shape and value range, then the tensors are created,
  // placed in one buffer and filled. The context holds headers only, because its last parameter
  // turns data allocation off; the 37 tensors fit its room for 64.
  Layer() {
    ggml_init_params p{ggml_tensor_overhead() * 64, nullptr, true};
    ctx = ggml_init(p);
    struct Spec {
      ggml_tensor** slot;
      std::vector<int64_t> ne;
      float scale, offset;
    };
    std::vector<Spec> specs;
    auto add = [&](ggml_tensor** slot, std::vector<int64_t> ne, float scale, float offset = 0.0f) {
      specs.push_back({slot, ne, scale, offset});
    };
    // Scaling by one over the root of the input width, 1/32 for 1024 and 1/64 for 4096, keeps sums
    // over that many random products from growing with the width.
    const float in_d = 1.0f / std::sqrt(float(kD)), in_ff = 1.0f / std::sqrt(float(kFF));
    for (auto [nw, nb] : {std::pair{&w.ff1_norm_w, &w.ff1_norm_b}, {&w.attn_norm_w, &w.attn_norm_b},
                          {&w.conv_norm_w, &w.conv_norm_b}, {&w.ff2_norm_w, &w.ff2_norm_b},
                          {&w.final_norm_w, &w.final_norm_b}}) {
      // Norm scales are spread around one, from 0.9 to 1.1, so they leave the signal's size nearly
      // unchanged.
      add(nw, {kD}, 0.1f, 1.0f);
      add(nb, {kD}, 0.1f);
    }
    for (auto [up, upb, down, downb] : {std::tuple{&w.ff1_up_w, &w.ff1_up_b, &w.ff1_down_w, &w.ff1_down_b},
                                        {&w.ff2_up_w, &w.ff2_up_b, &w.ff2_down_w, &w.ff2_down_b}}) {
      add(up, {kD, kFF}, in_d);
      add(upb, {kFF}, 0.05f);
      add(down, {kFF, kD}, in_ff);
      add(downb, {kD}, 0.05f);
    }
    for (auto [m, b] : {std::pair{&w.q_w, &w.q_b}, {&w.k_w, &w.k_b}, {&w.v_w, &w.v_b}, {&w.out_w, &w.out_b}}) {
      add(m, {kD, kD}, in_d);
      add(b, {kD}, 0.05f);
    }
    add(&w.pos_w, {kD, kD}, in_d);
    add(&w.pos_bias_u, {kD / kH, kH}, 0.1f);
    add(&w.pos_bias_v, {kD / kH, kH}, 0.1f);
    // The first pointwise step yields 2048 values and the second takes 1024: the gated linear unit
    // of a conformer convolution halves them in between.
    add(&w.pw1_w, {kD, 2 * kD}, in_d);
    add(&w.pw1_b, {2 * kD}, 0.05f);
    add(&w.dw_w, {kKernel, kD}, 0.3f);
    add(&w.dw_b, {kD}, 0.05f);
    add(&w.pw2_w, {kD, kD}, in_d);
    add(&w.pw2_b, {kD}, 0.05f);
    add(&w.bn_scale, {kD}, 0.1f, 1.0f);
    add(&w.bn_shift, {kD}, 0.1f);
    for (Spec& s : specs) {
      *s.slot = s.ne.size() == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s.ne[0])
                                 : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.ne[0], s.ne[1]);
    }
    // Allocates every tensor present in the context, so it has to follow the creation loop and
    // precede the first write of data.
    buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // The fixed seed gives the same weights on each start, so results of separate runs can be
    // compared.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (Spec& s : specs) {
      std::vector<float> v(size_t(ggml_nelements(*s.slot)));
      for (float& x : v) x = s.offset + s.scale * u(rng);
      ggml_backend_tensor_set(*s.slot, v.data(), 0, ggml_nbytes(*s.slot));
    }
  }
  // The buffer goes first, then the context that holds the headers pointing into it.
  ~Layer() {
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
  }
};

// One graph with its inputs: x [d, T] and the position table [d, 2T - 1].
struct Graph {
  std::string name;
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_tensor *x = nullptr, *pos = nullptr;
  ggml_gallocr_t alloc = nullptr;
  std::vector<double> ms;

  // The environment variable is in force only while the graph is built and is cleared afterwards,
  // so run() never sees it. As the environment belongs to the whole process, graphs must be built
  // one after another.
  Graph(const std::string& n, const Layer& layer, int64_t T, bool ours, bool whole) : name(n) {
    if (ours) unsetenv("VOCRIN_NO_REL_ATTENTION");
    else setenv("VOCRIN_NO_REL_ATTENTION", "1", 1);
    // Leaves room for 2048 tensor headers plus the graph object, which lives in the same context;
    // tensor data comes later from the graph allocator.
    ggml_init_params p{ggml_tensor_overhead() * 2048 + ggml_graph_overhead_custom(2048, false), nullptr, true};
    ctx = ggml_init(p);
    x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, T);
    pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, 2 * T - 1);
    // Marked inputs are placed at the start at addresses that do not overlap, so the values
    // written below are both in place when the first run begins.
    ggml_set_input(x);
    ggml_set_input(pos);
    vocrin::conformer::Config cfg;
    cfg.d_model = int32_t(kD);
    cfg.n_heads = int32_t(kH);
    cfg.kernel = int32_t(kKernel);
    cfg.kv_type = vocrin::conformer::kKvTypeAuto;
    cfg.use_flash = true;
    cfg.direct_pw = true;
    cfg.row_dw = true;
    cfg.project = vocrin::graph::chosen_linear;
    graph = ggml_new_graph_custom(ctx, 2048, false);
    cfg.graph = graph;
    ggml_tensor* y = whole ? vocrin::conformer::block(ctx, x, pos, layer.w, cfg)
                           : vocrin::conformer::rel_pos_mhsa(ctx, x, pos, layer.w, cfg);
    // The output mark stops the allocator from reusing this memory for other nodes, which output()
    // relies on when it reads the result after a run.
    ggml_set_output(y);
    ggml_build_forward_expand(graph, y);
    unsetenv("VOCRIN_NO_REL_ATTENTION");
    // The inputs have no memory until this allocation, so they can be filled only after it.
    alloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    if (!ggml_gallocr_alloc_graph(alloc, graph)) std::fprintf(stderr, "%s: allocation failed\n", n.c_str());
    // Each graph draws x from the same seed, so for one T our kernel and the stock operations see
    // identical input and their outputs can be compared.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(size_t(ggml_nelements(x)));
    for (float& f : v) f = u(rng);
    ggml_backend_tensor_set(x, v.data(), 0, ggml_nbytes(x));
    std::vector<float> table(size_t(ggml_nelements(pos)));
    // Row i stands for relative position T - 1 - i. With T = 125 the 249 rows run from +124 down
    // to -124, and row 124 is position zero, with sines 0 and cosines 1.
    for (int64_t i = 0; i < 2 * T - 1; ++i)
      for (int64_t j = 0; j < kD / 2; ++j) {
        // The frequency falls from 1 at j = 0 to about 0.0001 at j = 511; each one fills a sine
        // column and the cosine column after it.
        const double rel = double(T - 1 - i), f = std::pow(10000.0, -2.0 * double(j) / double(kD));
        table[size_t(i * kD + 2 * j)] = float(std::sin(rel * f));
        table[size_t(i * kD + 2 * j + 1)] = float(std::cos(rel * f));
      }
    ggml_backend_tensor_set(pos, table.data(), 0, ggml_nbytes(pos));
  }
  ~Graph() {
    ggml_gallocr_free(alloc);
    ggml_free(ctx);
  }
  double run(ggml_backend_t cpu) {
    const auto t0 = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(cpu, graph);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  // Index -1 is the last node, which is y, because expanding the graph from y adds it after
  // everything it depends on.
  std::vector<float> output() const {
    const ggml_tensor* y = ggml_graph_node(graph, -1);
    std::vector<float> out(size_t(ggml_nelements(y)));
    ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
    return out;
  }
};

// Custom operations all share one op code, so their tensor name tells them apart; adding the shape
// gives each operation a row per output size.
std::string label(const ggml_tensor* t) {
  const std::string op = t->op == GGML_OP_CUSTOM ? std::string(ggml_get_name(t)) : std::string(ggml_op_desc(t));
  return op + " [" + std::to_string(t->ne[0]) + "x" + std::to_string(t->ne[1]) + "x" + std::to_string(t->ne[2]) + "]";
}

void profile(Graph& g, ggml_backend_t cpu, int runs) {
  ggml_backend_t backends[1] = {cpu};
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 4096, false, true);
  NodeProfile prof{label};
  ggml_backend_sched_set_eval_callback(sched, NodeProfile::step, &prof);
  // The graph's own allocation stays: the scheduler only times its nodes one by one.
  for (int r = 0; r < runs; ++r) {
    prof.at = 0;
    ggml_backend_sched_graph_compute(sched, g.graph);
    ggml_backend_sched_reset(sched);
  }
  ggml_backend_sched_free(sched);
  std::vector<std::pair<double, std::string>> rows;
  double total = 0;
  // The time comes first in each pair, so sorting from the reverse end lists the most expensive
  // operations first; the count goes in brackets after the name.
  for (const auto& [name, v] : prof.by_op()) rows.emplace_back(v.second, name + " (" + std::to_string(v.first) + ")");
  std::sort(rows.rbegin(), rows.rend());
  for (const auto& [ms, name] : rows) total += ms;
  std::printf("  profile of %s at 1 thread (total of the nodes %.2f ms):\n", g.name.c_str(), total);
  for (const auto& [ms, name] : rows) std::printf("    %-56s %8.3f ms\n", name.c_str(), ms);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> seconds = {10, 30}, threads = {1, 2, 4};
  int reps = 9;
  bool with_profile = false;
  // Arguments are read in pairs, so a last flag without a value is skipped, unknown names are
  // ignored, and --profile 0 leaves profiling off.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--seconds") seconds = ints(v);
    else if (a == "--threads") threads = ints(v);
    else if (a == "--reps") reps = std::atoi(v.c_str());
    else if (a == "--profile") with_profile = std::atoi(v.c_str()) != 0;
  }
  ggml_time_init();
  Layer layer;
  ggml_backend_t cpu = ggml_backend_cpu_init();
  for (int s : seconds) {
    // Adding 7 rounds up: 10 s gives 1000 / 8 = 125 steps, while 1 s gives 107 / 8 = 13 instead of
    // 12.
    const int64_t T = (int64_t(s) * 100 + 7) / 8;  // 8x subsampled 10 ms frames
    // The order matters: each "ours" is followed directly by its stock twin, and both the
    // comparison and the profile below pick graphs by index.
    std::vector<Graph*> graphs = {new Graph("layer, ours", layer, T, true, true),
                                  new Graph("layer, stock", layer, T, false, true),
                                  new Graph("attention, ours", layer, T, true, false),
                                  new Graph("attention, stock", layer, T, false, false)};
    ggml_backend_cpu_set_n_threads(cpu, 1);
    // This first run produces the outputs compared below, before any repeated timing.
    for (Graph* g : graphs) g->run(cpu);
    double worst = 0;
    // Compares graphs 0 with 1 and 2 with 3, keeping the largest absolute difference over the
    // layer and the attention together.
    for (int pair : {0, 2}) {
      const std::vector<float> a = graphs[size_t(pair)]->output(), b = graphs[size_t(pair) + 1]->output();
      for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
    }
    std::printf("%d s (T = %lld): ours against stock, max |diff| %.2e\n", s, static_cast<long long>(T), worst);
    for (int t : threads) {
      ggml_backend_cpu_set_n_threads(cpu, t);
      // One unrecorded run per graph after the thread count changes, so that first-run costs stay
      // out of the timings.
      for (Graph* g : graphs) {
        g->ms.clear();
        g->run(cpu);
      }
      for (int r = 0; r < reps; ++r)
        for (Graph* g : graphs) g->ms.push_back(g->run(cpu));
      // Once sorted, ms[0] is the best and ms[size / 2] the median: the fifth of nine, or the
      // upper of the two middle values for an even count.
      for (Graph* g : graphs) std::sort(g->ms.begin(), g->ms.end());
      std::printf("  threads %d:", t);
      for (Graph* g : graphs)
        std::printf("  %s best %.2f median %.2f ms;", g->name.c_str(), g->ms[0], g->ms[g->ms.size() / 2]);
      std::printf("\n");
      std::fflush(stdout);
    }
    // Profiles the stock attention, our attention and then the whole stock layer, three runs each,
    // after setting the thread count back to the one that the heading states.
    if (with_profile) {
      ggml_backend_cpu_set_n_threads(cpu, 1);
      profile(*graphs[3], cpu, 3);
      profile(*graphs[2], cpu, 3);
      profile(*graphs[1], cpu, 3);
    }
    // Graphs are sized for one T, so they are released before the next length, while the weights
    // and the back end are kept.
    for (Graph* g : graphs) delete g;
  }
  ggml_backend_free(cpu);
  return 0;
}
