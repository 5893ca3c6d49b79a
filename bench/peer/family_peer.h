#pragma once
// vocrin's side of a family's peer benchmark, after the family has written its model: the
// driver's line protocol over one loaded model and one recording.
//
//     run N       one run of the audio at N threads -> "ms <total> <features>_ms <features>
//                 enc_ms <encoder graph> dec_ms <decode or head> cpu_ms <processor time>"
//     dump PATH   the last run's output (what `output` reads from its session) as raw float32 -> "ok"
//     rss         resident memory now -> "rss <total KiB> <anonymous KiB> <file-backed KiB>"
//     quit
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/model_session_base.h"
#include "peer_util.h"
#include "vocrin.h"

namespace peer {

// "f32" or "q8_0", the matrix types the family peers write.
inline bool matrix_type(const std::string& name, ggml_type* t) {
  if (name == "f32") *t = GGML_TYPE_F32;
  else if (name == "q8_0") *t = GGML_TYPE_Q8_0;
  else return false;
  return true;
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
