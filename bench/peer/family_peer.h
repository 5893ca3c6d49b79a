#pragma once
// vocrin's side of a family's peer benchmark, after the family has written its model: the
// driver's line protocol over one loaded model and one recording.
//
//     run N       one run of the audio at N threads -> "ms <total> <features>_ms <features>
//                 enc_ms <encoder graph> dec_ms <decode or head> cpu_ms <processor time>"
//     dump PATH   the last run's output (what `output` reads from its session) as raw float32 -> "ok"
//     rss         resident memory now -> "rss <total KiB> <anonymous KiB> <file-backed KiB>"
//     prof N R    R runs at N threads node by node; per operation the sum of each node's shortest
//                 time to standard error -> "ok"
//     quit
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/arch_registry.h"
#include "core/graph/compute.h"
#include "core/model_session_base.h"
#include "node_profile.h"
#include "peer_util.h"
#include "vocrin.h"

namespace peer {

// A node's profile label: our kernels' "ext.*" name with the output width, else the operation, with a custom operation's name (digits folded) beside it.
inline std::string node_label(const ggml_tensor* t) {
  if (std::strncmp(t->name, "ext.", 4) == 0) {
    const ggml_tensor* x = t->src[0];
    const std::string in = x != nullptr ? std::to_string(x->ne[0]) + " -> " : "";
    return std::string(t->name) + " [" + in + std::to_string(t->ne[0]) + " x " + std::to_string(t->ne[1]) + "]";
  }
  std::string op = ggml_op_desc(t);
  // a stock product: the weight's type and shape, which tell a Q8_0 matrix from attention's
  if (t->op == GGML_OP_MUL_MAT && t->src[0] != nullptr)
    return op + ' ' + ggml_type_name(t->src[0]->type) + " [" + std::to_string(t->src[0]->ne[0]) + " x " +
           std::to_string(t->src[0]->ne[1]) + "] x " + std::to_string(t->src[1]->ne[1]);
  if (t->op != GGML_OP_CUSTOM || t->name[0] == '\0') return op;
  op += ' ';
  for (const char* c = t->name; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') op += *c;
    else if (op.back() != 'N') op += 'N';
  return op;
}

// Loads the model at `path`, with the resident memory before and after the load; null (after a
// line naming `who`) when it does not load.
inline vocrin_model* load_measured(const std::string& path, const char* who, long* before, long* after) {
  *before = status_kib("VmRSS");
  vocrin_model* model = nullptr;
  if (vocrin_model_load_file(path.c_str(), nullptr, &model) != VOCRIN_STATUS_OK) {
    std::fprintf(stderr, "%s: load failed\n", who);
    return nullptr;
  }
  *after = status_kib("VmRSS");
  return model;
}

inline vocrin_session* open_session(vocrin_model* model, int threads,
                                    const std::function<void(vocrin_session_params&)>& edit = {}) {
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = threads;
  if (edit) edit(sp);
  vocrin_session* s = nullptr;
  return vocrin_session_init(model, &sp, &s) == VOCRIN_STATUS_OK ? s : nullptr;
}

// R runs of the audio node by node on session s; per operation the sum of each node's shortest time
// to standard error, then "ok" (or "error ...") to standard output.
inline void profile(vocrin_session* s, const std::vector<float>& pcm, int runs, vocrin_status done = VOCRIN_STATUS_OK) {
  // The library frees a session's scheduler after each run: these runs call the family's entry
  // on a scheduler made first, which carries the callback.
  const vocrin_arch_ops* ops = s != nullptr ? s->model->ops : nullptr;
  if (ops == nullptr || ops->run == nullptr || !vocrin::graph::ensure_scheduler(s)) {
    std::printf("error prof\n");
    return;
  }
  NodeProfile prof{node_label};
  ggml_backend_sched_set_eval_callback(s->sched, NodeProfile::step, &prof);
  vocrin_status st = done;
  for (int r = 0; r < std::max(1, runs) && st == done; ++r) {
    prof.at = 0;
    vocrin_run_params p;
    vocrin_run_params_init(&p);
    if (ops->run_prepare != nullptr) ops->run_prepare(s, &p, int32_t(pcm.size()));
    st = ops->run(s, pcm.data(), int32_t(pcm.size()), &p);
  }
  s->free_compute();
  double total = 0;
  for (const auto& [name, v] : prof.by_op()) {
    std::fprintf(stderr, "%-40s %5d nodes %9.2f ms\n", name.c_str(), v.first, v.second);
    total += v.second;
  }
  std::fprintf(stderr, "%-40s %5zu nodes %9.2f ms\n", "total", prof.nodes.size(), total);
  if (st != done) std::printf("error %d\n", int(st));
  else std::printf("ok\n");
}

// How a family's runs are served.
struct Serving {
  const char* features = "mel";                             // the name of the first phase's time
  vocrin_status done = VOCRIN_STATUS_OK;                    // what a timed run answers
  std::function<void(vocrin_session_params&)> session = {};  // the sessions' own settings
  // A family's own commands: true when it answered `op` (its arguments follow in `args`).
  std::function<bool(const std::string& op, std::istringstream& args)> command = {};
};

// Answers the driver until "quit" or the end of its input, then frees the sessions and the model.
inline void serve(vocrin_model* model, const std::vector<float>& pcm,
                  const std::function<const std::vector<float>&(vocrin_session*)>& output, const Serving& how = {}) {
  std::map<int, vocrin_session*> sessions;
  vocrin_session* last = nullptr;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream cmd(line);
    std::string op;
    cmd >> op;
    if (op == "run") {
      int n = 0;
      cmd >> n;
      vocrin_session*& s = sessions[n];
      if (s == nullptr) s = open_session(model, n, how.session);
      if (s == nullptr) {
        std::printf("error session\n");
        std::fflush(stdout);
        continue;
      }
      last = s;
      const double cpu0 = cpu_ms();
      const auto t0 = std::chrono::steady_clock::now();
      const vocrin_status st = vocrin_run(s, pcm.data(), int32_t(pcm.size()), nullptr);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (st != how.done) std::printf("error %d\n", int(st));
      else
        std::printf("ms %.3f %s_ms %.3f enc_ms %.3f dec_ms %.3f cpu_ms %.3f\n", ms, how.features, s->phase_us[0] / 1e3,
                    s->phase_us[1] / 1e3, s->phase_us[2] / 1e3, cpu_ms() - cpu0);
    } else if (op == "dump" && last != nullptr) {
      std::string out;
      cmd >> out;
      const std::vector<float>& v = output(last);
      std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
      std::printf("ok\n");
    } else if (op == "prof") {
      int n = 0, runs = 1;
      cmd >> n >> runs;
      vocrin_session*& s = sessions[n];
      if (s == nullptr) s = open_session(model, n, how.session);
      profile(s, pcm, runs, how.done);
    } else if (op == "rss") {
      std::printf("rss %ld %ld %ld\n", status_kib("VmRSS"), status_kib("RssAnon"), status_kib("RssFile"));
    } else if (op == "quit") {
      break;
    } else if (!how.command || !how.command(op, cmd)) {
      std::printf("error unknown command\n");
    }
    std::fflush(stdout);
  }
  for (auto& [n, s] : sessions) vocrin_session_free(s);
  vocrin_model_free(model);
}

}  // namespace peer
