// vocrin's side of the encoder peer benchmark (bench/peer/encoder_peer.js drives it).
//
//   encoder_peer DIR      writes DIR/encoder.gguf (Whisper-tiny geometry, random F32 weights, a
//                         random mel window and the keys the torch reference reads), loads it and
//                         answers one command per line on standard input:
//     enc N               one encoder window at N threads (0: the library default) -> "ms <t>"
//     dump PATH           the last encoder output as raw float32 -> "ok"
//     quit
// Before the first command it prints "model <path>", "threads_default <n>" and the resident
// memory before and after the load ("rss_before_load <KiB>", "rss_after_load <KiB>").
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "core/graph_common.h"
#include "whisper/tiny_whisper.h"
#include "whisper/whisper.h"

namespace {

constexpr int kFrames = 3000;
constexpr int kMels = 80;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::vector<float> random_mel() {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> mel(size_t(kMels) * kFrames);
  for (float& x : mel) x = u(rng);
  return mel;
}

bool write_case(const std::string& path, const std::vector<float>& mel) {
  whisper_test::Geometry g{384, 6, 4, 4, kMels, 1500, 448, 480000, kFrames, false};
  vocrin_kit::ModelWriter w(11);
  whisper_test::write_keys(w, g);
  whisper_test::write_weights(w, g);
  w.set_str("kit.block", "whisper.encoder");
  w.set_u32("cfg.enc_heads", g.heads);
  w.set_u32("cfg.enc_layers", g.enc_layers);
  w.add_values("in.mel", {g.mels, g.frames}, mel);
  return w.write(path);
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
  if (argc != 2) {
    std::fprintf(stderr, "usage: encoder_peer DIR\n");
    return 2;
  }
  const std::vector<float> mel = random_mel();
  const std::string path = std::string(argv[1]) + "/encoder.gguf";
  if (!write_case(path, mel)) {
    std::fprintf(stderr, "encoder_peer: cannot write %s\n", path.c_str());
    return 1;
  }
  const long before = rss_kib();
  vocrin_model* model = nullptr;
  if (vocrin_model_load_file(path.c_str(), nullptr, &model) != VOCRIN_STATUS_OK) {
    std::fprintf(stderr, "encoder_peer: load failed\n");
    return 1;
  }
  const long after = rss_kib();
  std::printf("model %s\nthreads_default %d\nrss_before_load %ld\nrss_after_load %ld\n", path.c_str(),
              vocrin::set_backend_threads(nullptr, 0), before, after);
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
      const auto t0 = std::chrono::steady_clock::now();
      const vocrin_status st = vocrin::whisper::encode_window(last, m, mel.data(), kMels, kFrames, false, &T);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (st != VOCRIN_STATUS_OK) std::printf("error %d\n", int(st));
      else std::printf("ms %.3f\n", ms);
    } else if (op == "dump" && last != nullptr) {
      std::string out;
      cmd >> out;
      ggml_tensor* t = last->encoder_out.tensor;
      std::vector<float> v(size_t(ggml_nelements(t)));
      ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
      std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
      std::printf("ok\n");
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
