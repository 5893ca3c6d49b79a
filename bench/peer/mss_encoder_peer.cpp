// vocrin's side of the Moonshine streaming encoder peer benchmark (mss_encoder_peer.js drives it).
//
//   mss_encoder_peer DIR TYPE
//                         writes DIR/encoder.gguf (the Streaming Tiny-sized network of
//                         bench/moonshine_streaming_bench.cpp with random weights, matrices of TYPE
//                         f32, f16 or q8_0, and 5 s of samples for the torch reference), loads it and
//                         answers one command per line on standard input:
//     enc N               one encoder window over the 5 s at N threads -> "ms <t>"
//     dump PATH           the last encoder output as raw float32 -> "ok"
//     rss                 resident memory now -> "rss <total KiB> <anonymous KiB> <file-backed KiB>"
//     quit
// Before the first command it prints "model <path>", "threads_default <n>", "rss_before_load
// <KiB>" and "rss_after_load <KiB>".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph_common.h"
#include "moonshine_streaming/tiny_moonshine_streaming.h"
#include "peer_util.h"

namespace {

namespace ms = vocrin::moonshine_streaming;
constexpr int kSamples = 5 * 16000;

moonshine_streaming_test::Geometry geometry(ggml_type t) {
  moonshine_streaming_test::Geometry g;
  g.enc_d = g.dec_d = 288;
  g.enc_heads = g.dec_heads = 8;
  g.enc_head_dim = 36;
  g.enc_layers = g.dec_layers = 6;
  g.enc_ffn = g.dec_ffn = 1152;
  g.frame_len = 80;
  g.windows = {16, 4, 16, 1, 16, 1, 16, 1, 16, 1, 16, 4};
  g.max_pos = 4096;
  g.vocab = 32768;
  g.matrix_type = t;
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  ggml_type type = GGML_TYPE_F32;
  if (argc != 3 || !peer::weight_type(argv[2], &type)) {
    std::fprintf(stderr, "usage: mss_encoder_peer DIR f32|f16|q8_0\n");
    return 2;
  }
  const std::vector<float> pcm = moonshine_streaming_test::chirp(kSamples);
  const std::string path = std::string(argv[1]) + "/encoder.gguf";
  {
    const moonshine_streaming_test::Geometry g = geometry(type);
    vocrin_kit::ModelWriter w(11);
    moonshine_streaming_test::write_keys(w, g);
    moonshine_streaming_test::write_weights(w, g);
    w.set_str("kit.block", "moonshine_streaming.stage");
    w.add_values("in.audio", {kSamples}, pcm);
    if (!w.write(path)) {
      std::fprintf(stderr, "mss_encoder_peer: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  const long before = peer::status_kib("VmRSS");
  vocrin_model* model = nullptr;
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  if (vocrin_model_load_file(path.c_str(), &lp, &model) != VOCRIN_STATUS_OK) {
    std::fprintf(stderr, "mss_encoder_peer: load failed\n");
    return 1;
  }
  std::printf("model %s\nthreads_default %d\nrss_before_load %ld\nrss_after_load %ld\n", path.c_str(),
              vocrin::set_backend_threads(nullptr, 0), before, peer::status_kib("VmRSS"));
  std::fflush(stdout);
  std::map<int, vocrin_session*> sessions;
  std::vector<float> out;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream cmd(line);
    std::string op;
    cmd >> op;
    if (op == "enc") {
      int n = 0;
      cmd >> n;
      vocrin_session*& s = sessions[n];
      if (s == nullptr) {
        vocrin_session_params sp;
        vocrin_session_params_init(&sp);
        sp.n_threads = n;
        vocrin_session_init(model, &sp, &s);
      }
      int T = 0;
      const auto t0 = std::chrono::steady_clock::now();
      const vocrin_status st =
          ms::encode_window(static_cast<ms::MoonshineStreamingSession*>(s), pcm.data(), kSamples, false, &out, &T);
      const double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (st != VOCRIN_STATUS_OK) std::printf("error %d\n", int(st));
      else std::printf("ms %.3f\n", t);
    } else if (op == "dump") {
      std::string file;
      cmd >> file;
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size() * 4));
      std::printf("ok\n");
    } else if (op == "rss") {
      std::printf("rss %ld %ld %ld\n", peer::status_kib("VmRSS"), peer::status_kib("RssAnon"),
                  peer::status_kib("RssFile"));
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
