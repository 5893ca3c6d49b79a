// vocrin's side of the encoder peer benchmark (bench/peer/encoder_peer.js drives it).
//
//   encoder_peer DIR [GEOMETRY TYPE]
//                         writes DIR/encoder.gguf (GEOMETRY tiny, base or small, default tiny;
//                         random weights, matrices of TYPE f32, f16, q8_0, q4_k, q5_k or q6_k,
//                         default f32; a random mel window and the keys the torch reference
//                         reads; for the quantised types also
//                         DIR/encoder_f32.gguf, the F32 network it was quantised from, for the
//                         reference), loads it and answers one command per line on standard input:
//     enc N               one encoder window at N threads (0: the library default) -> "ms <t>
//                         build_ms <graph build> alloc_ms <allocation and input> compute_ms <compute> cpu_ms <processor time of all threads>"
//     dump PATH           the last encoder output as raw float32 -> "ok"
//     sgemm N             the best of several 2048^3 F32 products at N threads, by the tensor
//                         library and by our packed linear layer -> "gflops <stock> <packed>"
//     prof N [R]          R encoder windows (default 1) at N threads node by node; per
//                         operation, the summed shortest times of its nodes in milliseconds on
//                         standard error -> "ok"
//     rss                 resident memory now -> "rss <total KiB> <anonymous KiB> <file-backed KiB>"
//     quit
// Before the first command it prints "model <path>", "case <the reference's file>",
// "threads_default <n>", the resident memory before and after the load ("rss_before_load <KiB>",
// "rss_after_load <KiB>") and "load_ms <t>".
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include "core/graph_common.h"
#include "ggml_ext/linear.h"
#include "node_profile.h"
#include "peer_util.h"
#include "whisper/whisper.h"

namespace {

constexpr int kFrames = 3000;
constexpr int kMels = 80;

long rss_kib() { return peer::status_kib("VmRSS"); }
using peer::cpu_ms;
using peer::status_kib;

std::vector<float> random_mel() {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> mel(size_t(kMels) * kFrames);
  for (float& x : mel) x = u(rng);
  return mel;
}

bool write_case(const std::string& path, const std::vector<float>& mel, const whisper_test::Geometry& g,
                ggml_type type) {
  vocrin_kit::ModelWriter w(11);
  whisper_test::write_keys(w, g);
  whisper_test::write_weights(w, g, type);
  w.set_str("kit.block", "whisper.encoder");
  w.set_u32("cfg.enc_heads", g.heads);
  w.set_u32("cfg.enc_layers", g.enc_layers);
  w.add_values("in.mel", {g.mels, g.frames}, mel);
  return w.write(path);
}

double sgemm_gflops(int threads, bool packed) {
  constexpr int64_t n = 2048;
  ggml_init_params p{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n);
  ggml_tensor* c = packed ? vocrin::ggml_ext::linear(ctx, b, a, nullptr) : ggml_mul_mat(ctx, a, b);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, c);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, threads);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::vector<float> v(size_t(n * n), 0.5f);
  ggml_backend_tensor_set(a, v.data(), 0, ggml_nbytes(a));
  ggml_backend_tensor_set(b, v.data(), 0, ggml_nbytes(b));
  double best = 1e30;
  for (int i = 0; i < 6; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(cpu, g);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
  ggml_free(ctx);
  return 2.0 * double(n) * double(n) * double(n) / best / 1e9;
}

// A node's label in the profile. Our kernels name their nodes "ext.*" (told apart by their output width); the graph renames the outputs it taps ("enc.block.3.out"),
// which are told apart by that name with its numbers folded.
std::string label(const ggml_tensor* t) {
  if (std::strncmp(t->name, "ext.", 4) == 0) return std::string(t->name) + " [" + std::to_string(t->ne[0]) + "]";
  std::string op = ggml_op_desc(t);
  if (t->op != GGML_OP_CUSTOM || t->name[0] == '\0') return op;
  op += ' ';
  for (const char* c = t->name; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') op += *c;
    else if (op.back() != 'N') op += 'N';
  return op;
}


vocrin_session* open_session(vocrin_model* model, int threads) {
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = threads;
  vocrin_session* s = nullptr;
  return vocrin_session_init(model, &sp, &s) == VOCRIN_STATUS_OK ? s : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  whisper_test::Geometry g;
  ggml_type type = GGML_TYPE_F32;
  if ((argc != 2 && argc != 4) || !peer::geometry(argc == 4 ? argv[2] : "tiny", &g) ||
      !peer::weight_type(argc == 4 ? argv[3] : "f32", &type)) {
    std::fprintf(stderr, "usage: encoder_peer DIR [tiny|base|small f32|f16|q8_0|q4_k|q5_k|q6_k]\n");
    return 2;
  }
  const std::vector<float> mel = random_mel();
  const std::string path = std::string(argv[1]) + "/encoder.gguf";
  const bool quantised = type != GGML_TYPE_F32 && type != GGML_TYPE_F16;
  const std::string ref = quantised ? std::string(argv[1]) + "/encoder_f32.gguf" : path;
  if (!write_case(path, mel, g, type) || (ref != path && !write_case(ref, mel, g, GGML_TYPE_F32))) {
    std::fprintf(stderr, "encoder_peer: cannot write %s\n", path.c_str());
    return 1;
  }
  const long before = rss_kib();
  vocrin_model* model = nullptr;
  const auto load0 = std::chrono::steady_clock::now();
  if (vocrin_model_load_file(path.c_str(), nullptr, &model) != VOCRIN_STATUS_OK) {
    std::fprintf(stderr, "encoder_peer: load failed\n");
    return 1;
  }
  const double load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - load0).count();
  const long after = rss_kib();
  std::printf("model %s\ncase %s\nthreads_default %d\nrss_before_load %ld\nrss_after_load %ld\nload_ms %.1f\n",
              path.c_str(), ref.c_str(), vocrin::set_backend_threads(nullptr, 0), before, after, load_ms);
  std::fflush(stdout);

  auto* m = static_cast<vocrin::whisper::WhisperModel*>(model);
  std::map<int, vocrin_session*> sessions;
  vocrin::whisper::WhisperSession* last = nullptr;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream cmd(line);
    std::string op;
    cmd >> op;
    if (op == "enc") {
      int n = 0;
      cmd >> n;
      vocrin_session*& s = sessions[n];
      if (s == nullptr) s = open_session(model, n);
      last = static_cast<vocrin::whisper::WhisperSession*>(s);
      int T = 0;
      last->perf = vocrin::whisper::PerfCounters{};
      const double cpu0 = cpu_ms();
      const auto t0 = std::chrono::steady_clock::now();
      const vocrin_status st = vocrin::whisper::encode_window(last, m, mel.data(), kMels, kFrames, false, &T);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = cpu_ms() - cpu0;
      if (st != VOCRIN_STATUS_OK) std::printf("error %d\n", int(st));
      else
        std::printf("ms %.3f build_ms %.3f alloc_ms %.3f compute_ms %.3f cpu_ms %.3f\n", ms, last->perf.enc_build.us / 1e3,
                    last->perf.enc_alloc.us / 1e3, last->perf.enc_compute.us / 1e3, cpu);
    } else if (op == "sgemm") {
      int n = 1;
      cmd >> n;
      std::printf("gflops %.1f %.1f\n", sgemm_gflops(n, false), sgemm_gflops(n, true));
    } else if (op == "prof") {
      int n = 0, runs = 1;
      cmd >> n >> runs;
      vocrin_session*& s = sessions[n];
      if (s == nullptr) s = open_session(model, n);
      last = static_cast<vocrin::whisper::WhisperSession*>(s);
      int T = 0;
      vocrin::whisper::encode_window(last, m, mel.data(), kMels, kFrames, false, &T);  // builds the scheduler
      NodeProfile prof{label};
      ggml_backend_sched_set_eval_callback(last->sched, NodeProfile::step, &prof);
      for (int r = 0; r < std::max(1, runs); ++r) {
        prof.at = 0;
        vocrin::whisper::encode_window(last, m, mel.data(), kMels, kFrames, false, &T);
      }
      ggml_backend_sched_set_eval_callback(last->sched, nullptr, nullptr);
      double total = 0;
      for (auto& [name, v] : prof.by_op()) {
        std::fprintf(stderr, "%-36s %4d nodes %8.2f ms\n", name.c_str(), v.first, v.second);
        total += v.second;
      }
      std::fprintf(stderr, "%-36s %4zu nodes %8.2f ms\n", "total", prof.nodes.size(), total);
      std::printf("ok\n");
    } else if (op == "dump" && last != nullptr) {
      std::string out;
      cmd >> out;
      ggml_tensor* t = last->encoder_out.tensor;
      std::vector<float> v(size_t(ggml_nelements(t)));
      ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
      std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
      std::printf("ok\n");
    } else if (op == "rss") {
      std::printf("rss %ld %ld %ld\n", rss_kib(), status_kib("RssAnon"), status_kib("RssFile"));
    } else if (op == "quit") {
      break;
    } else {
      std::printf("error unknown command\n");
    }
    std::fflush(stdout);
  }
  for (auto& [n, s] : sessions) vocrin_session_free(s);
  vocrin_model_free(model);
  return 0;
}
