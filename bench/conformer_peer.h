#pragma once
// What the conformer encoder peer benchmarks share (canary_peer_bench, parakeet_peer_bench): the
// options, the model load, the library's features as a case file for the torch export, and the
// timed loop that alternates the library's encoder with ONNX Runtime's on the same features.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <ggml.h>

#include "peer/peer_util.h"
#include "session/run_output.h"
#include "session/session.h"
#include "support/process.h"
#include "vocrin.h"

namespace conformer_peer {

struct Options {
  int layers = 0, seconds = 30, reps = 3;
  bool stock = false;  // also the library with the stock attention operations (VOCRIN_NO_REL_ATTENTION)
  std::vector<int> threads = {1, 2, 4};
  // The timed model's matrices (f32, f16 or q8_0); ONNX Runtime runs the F32 values they were
  // rounded from.
  ggml_type type = GGML_TYPE_F32;
};

inline std::vector<int> ints(const std::string& s) {
  std::vector<int> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::atoi(item.c_str()));
  return out;
}

// --layers N --seconds S --threads 1,2,4 --reps R --stock 1 --type f32|f16|q8_0
inline Options parse(int argc, char** argv, int layers) {
  Options o;
  o.layers = layers;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--layers") o.layers = std::atoi(v.c_str());
    else if (a == "--seconds") o.seconds = std::atoi(v.c_str());
    else if (a == "--threads") o.threads = ints(v);
    else if (a == "--reps") o.reps = std::atoi(v.c_str());
    else if (a == "--stock") o.stock = std::atoi(v.c_str()) != 0;
    else if (a == "--type" && !peer::weight_type(v, &o.type)) {
      std::fprintf(stderr, "--type: f32, f16 or q8_0, not %s\n", v.c_str());
      std::exit(2);
    }
  }
  return o;
}

inline std::string tag() { return std::to_string(getpid()); }

inline double now_ms() { return double(ggml_time_us()) / 1000.0; }

// Processor time of the whole process (all its threads), which a busy machine inflates less than
// the wall clock.
inline double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The model at `path` on the CPU; null when it does not load.
inline vocrin_model* load(const std::string& path) {
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model* model = nullptr;
  if (path.empty() || vocrin_model_load_file(path.c_str(), &lp, &model) != VOCRIN_STATUS_OK) return nullptr;
  return model;
}

// Runs `command` (the export of the case file, its last "DIR" replaced by a new folder) and
// removes the case file; the folder, or empty after printing the export's output when it fails.
inline std::filesystem::path export_onnx(const std::string& case_path, const std::string& command) {
  const std::filesystem::path dir = std::filesystem::path(case_path).parent_path() / ("peer_onnx_" + tag());
  std::filesystem::create_directories(dir);
  std::string cmd = command;
  if (const size_t at = cmd.rfind("DIR"); at != std::string::npos) cmd.replace(at, 3, "'" + dir.string() + "'");
  const auto r = tivok::test::run_command(cmd + " 2>&1");
  std::filesystem::remove(case_path);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "export failed:\n%s\n", r.output.c_str());
    std::filesystem::remove_all(dir);
    return {};
  }
  return dir;
}

struct Encoder {
  std::filesystem::path onnx;  // the exported encoder: inputs "audio_signal" [1, mels, frames] and "length"
  const char* output = "";     // its output name
  int32_t n_ctx = 0;           // the sessions' context (0: the library's default)
  // The largest |difference| between ONNX Runtime's output and the session's encoder output.
  std::function<double(const std::vector<float>& ort_out, vocrin_session*)> worst;
};

// For each thread count: `reps` alternating runs of the library (its encoder time) and ONNX
// Runtime on `feats` [mels x frames]; prints the best of each and their ratio. 0, or 1 on a failure.
inline int time_against_ort(vocrin_model* model, const std::vector<float>& pcm, const std::vector<float>& feats,
                            int32_t n_mels, int32_t n_frames, const Encoder& e, const Options& o) {
  const std::vector<int64_t> shape = {1, n_mels, n_frames};
  const std::vector<int64_t> len = {n_frames};
  for (int t : o.threads) {
    auto session = asr_onnx::session::create_session(e.onnx, unsigned(t));
    if (!session) {
      std::fprintf(stderr, "onnx session: %s\n", session.error().c_str());
      return 1;
    }
    vocrin_session_params sp;
    vocrin_session_params_init(&sp);
    sp.n_threads = t;
    if (e.n_ctx > 0) sp.n_ctx = e.n_ctx;
    vocrin_session* vs = nullptr;
    if (vocrin_session_init(model, &sp, &vs) != VOCRIN_STATUS_OK) return 1;
    std::vector<double> ours, theirs, ours_cpu, stock;
    std::vector<float> ort_out;
    for (int rep = 0; rep < o.reps; ++rep) {
      if (o.stock) {  // first, so that the output compared below is ours; the switch is read at graph build
        setenv("VOCRIN_NO_REL_ATTENTION", "1", 1);
        vocrin_run(vs, pcm.data(), int32_t(pcm.size()), nullptr);
        unsetenv("VOCRIN_NO_REL_ATTENTION");
        vocrin_timings st;
        vocrin_timings_init(&st);
        vocrin_get_timings(vs, &st);
        stock.push_back(st.t2_ms);
      }
      const double c0 = cpu_ms();
      vocrin_run(vs, pcm.data(), int32_t(pcm.size()), nullptr);
      ours_cpu.push_back(cpu_ms() - c0);
      vocrin_timings tm;
      vocrin_timings_init(&tm);
      vocrin_get_timings(vs, &tm);
      ours.push_back(tm.t2_ms);
      auto x = ort::Value::tensor_f32(shape, feats);
      auto l = ort::Value::tensor_i64(std::vector<int64_t>{1}, len);
      const double t0 = now_ms();
      auto outs = asr_onnx::session::run_declared(*session, {"audio_signal", "length"}, {&*x, &*l}, {e.output});
      theirs.push_back(now_ms() - t0);
      if (!outs) {
        std::fprintf(stderr, "onnx run failed\n");
        vocrin_session_free(vs);
        return 1;
      }
      ort_out = *(*outs)[0].to_f32();
    }
    const double worst = e.worst(ort_out, vs);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours_cpu.begin(), ours_cpu.end());
    std::sort(stock.begin(), stock.end());
    std::printf("threads %d  vocrin encoder best %.1f ms  onnxruntime best %.1f ms  speed-up %.2fx  max |diff| %.2e  "
                "vocrin run cpu best %.1f ms\n",
                t, ours[0], theirs[0], theirs[0] / ours[0], worst, ours_cpu[0]);
    if (o.stock)
      std::printf("threads %d  vocrin encoder with the stock attention best %.1f ms  speed-up %.2fx\n", t, stock[0],
                  theirs[0] / stock[0]);
    std::fflush(stdout);
    vocrin_session_free(vs);
  }
  return 0;
}

}  // namespace conformer_peer
