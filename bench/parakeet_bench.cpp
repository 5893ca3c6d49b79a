// Parakeet at the geometry of Parakeet TDT 0.6B (random weights: 24 conformer layers of width 1024,
// 8 heads, feed-forward 4096, kernel 9, subsampling 8 with 256 channels, 128 mels; a 2-layer LSTM
// of 640, joint 640, 1025 classes, durations 0-4): features, encoder and decoder time and the
// real-time factor of whole runs, at each thread count and weight type, and the peak resident
// memory of the process.
//
//   parakeet_bench [--seconds 30,300] [--threads 1,2,4] [--types f32,q8_0] [--reps 1]
//
// The configurations are interleaved rep by rep. Figures on a shared machine are noisy: pin the
// run with taskset -c and compare runs made side by side.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "parakeet/tiny_parakeet.h"

namespace {

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

parakeet_test::Geometry tdt_0_6b(ggml_type type) {
  parakeet_test::Geometry g;
  g.d = 1024, g.heads = 8, g.layers = 24, g.ffn = 4096, g.kernel = 9, g.channels = 256, g.mels = 128;
  g.pred_hidden = 640, g.pred_layers = 2, g.joint = 640, g.vocab = 1025;
  g.durations = {0, 1, 2, 3, 4};
  g.use_bias = true, g.xscaling = false;
  g.matrix_type = type;
  g.conv_type = type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  return g;
}

struct Row {
  std::string type;
  int threads = 0, seconds = 0;
  double features_ms = 0, encoder_ms = 0, decoder_ms = 0;
  int tokens = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> seconds = {"30"}, threads = {"1", "2", "4"}, types = {"f32", "q8_0"};
  int reps = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--seconds") seconds = split(v);
    else if (a == "--threads") threads = split(v);
    else if (a == "--types") types = split(v);
    else if (a == "--reps") reps = std::atoi(v.c_str());
  }
  std::map<std::string, vocrin_model*> models;
  for (const std::string& t : types) {
    const ggml_type type = t == "q8_0" ? GGML_TYPE_Q8_0 : t == "f16" ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const std::string path =
        parakeet_test::write_model("bench_parakeet_tdt_0.6b_" + t + "_" + std::to_string(getpid()) + ".gguf",
                                   tdt_0_6b(type), 5);
    if (path.empty()) {
      std::fprintf(stderr, "could not write the %s model\n", t.c_str());
      return 1;
    }
    vocrin_model_load_params lp;
    vocrin_model_load_params_init(&lp);
    lp.backend = VOCRIN_BACKEND_CPU;
    vocrin_model* m = nullptr;
    const vocrin_status st = vocrin_model_load_file(path.c_str(), &lp, &m);
    std::remove(path.c_str());  // the loaded model keeps its mapping
    if (st != VOCRIN_STATUS_OK) {
      std::fprintf(stderr, "load %s: status %d\n", t.c_str(), int(st));
      return 1;
    }
    models[t] = m;
    std::printf("loaded %s, rss %ld KiB\n", t.c_str(), status_kib("VmRSS:"));
  }
  std::vector<Row> rows;
  for (int rep = 0; rep < reps; ++rep)
    for (const std::string& sec : seconds)
      for (const std::string& t : types)
        for (const std::string& th : threads) {
          Row r;
          r.type = t, r.threads = std::atoi(th.c_str()), r.seconds = std::atoi(sec.c_str());
          const std::vector<float> pcm = parakeet_test::chirp(r.seconds * 16000);
          vocrin_session_params sp;
          vocrin_session_params_init(&sp);
          sp.n_threads = r.threads;
          vocrin_session* s = nullptr;
          if (vocrin_session_init(models[t], &sp, &s) != VOCRIN_STATUS_OK) return 1;
          const vocrin_status st = vocrin_run(s, pcm.data(), int32_t(pcm.size()), nullptr);
          vocrin_timings tm;
          vocrin_timings_init(&tm);
          vocrin_get_timings(s, &tm);
          r.features_ms = tm.t1_ms, r.encoder_ms = tm.t2_ms, r.decoder_ms = tm.t3_ms;
          r.tokens = vocrin_n_tokens(s);
          vocrin_session_free(s);
          if (st != VOCRIN_STATUS_OK) {
            std::fprintf(stderr, "run %s %d threads: status %d\n", t.c_str(), r.threads, int(st));
            return 1;
          }
          std::printf("%-5s threads %d audio %3d s  features %8.1f ms  encoder %9.1f ms  decoder %8.1f ms  rtf %.4f  "
                      "tokens %d\n",
                      t.c_str(), r.threads, r.seconds, r.features_ms, r.encoder_ms, r.decoder_ms,
                      (r.features_ms + r.encoder_ms + r.decoder_ms) / (1000.0 * r.seconds), r.tokens);
          std::fflush(stdout);
          rows.push_back(r);
        }
  std::printf("peak rss %ld KiB\n", status_kib("VmHWM:"));
  for (auto& [t, m] : models) vocrin_model_free(m);
  return 0;
}
