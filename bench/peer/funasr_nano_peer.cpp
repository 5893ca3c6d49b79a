// vocrin's side of the FunASR-Nano peer benchmark (bench/peer/funasr_nano_peer.js drives it): the
// encoder and the adaptor at Fun-ASR-Nano-2512's sizes (funasr_nano_test::released_geometry), with
// one decoder layer of the released widths and a small vocabulary, which the timed runs never reach.
//
//   funasr_nano_peer DIR TYPE [SECONDS]
//                         writes DIR/model.gguf (random weights, matrices of TYPE f32 or q8_0) and
//                         DIR/case.gguf (the same weights in F32, the library's features of SECONDS
//                         of a chirp, default 10, and the keys the torch reference reads), loads the
//                         model and answers one command per line:
//     run N               features, encoder and adaptor of the audio at N threads (the session's
//                         context of one position stops the run before the decoder) -> "ms <total>
//                         fbank_ms <features> enc_ms <encoder and adaptor graphs> cpu_ms <processor time>"
//     dump PATH           the last run's adaptor rows as raw float32 -> "ok"
//     rss                 resident memory now -> "rss <total KiB> <anonymous KiB> <file-backed KiB>"
//     quit
// Before the first command it prints "model <path>", "case <path>", "frames <T>", "width <llm_dim>"
// and the resident memory before and after the load ("rss_before_load", "rss_after_load").
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "funasr_nano/tiny_funasr_nano.h"
#include "peer_util.h"

namespace {

funasr_nano_test::Geometry encoder_geometry(ggml_type type) {
  funasr_nano_test::Geometry g = funasr_nano_test::released_geometry();
  g.dec_layers = 1;
  g.extra_tokens = 0;
  g.matrix_type = type;
  return g;
}

vocrin_session* open_session(vocrin_model* model, int threads) {
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = threads;
  sp.n_ctx = 1;
  vocrin_session* s = nullptr;
  return vocrin_session_init(model, &sp, &s) == VOCRIN_STATUS_OK ? s : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string type_name = argc >= 3 ? argv[2] : "";
  ggml_type type = GGML_TYPE_F32;
  if (type_name == "q8_0") type = GGML_TYPE_Q8_0;
  else if (type_name != "f32") {
    std::fprintf(stderr, "usage: funasr_nano_peer DIR f32|q8_0 [SECONDS]\n");
    return 2;
  }
  const int seconds = argc >= 4 ? std::atoi(argv[3]) : 10;
  const std::string dir = argv[1], path = dir + "/model.gguf", case_path = dir + "/case.gguf";
  const funasr_nano_test::Geometry g = encoder_geometry(type);
  const uint32_t seed = 3;
  {
    vocrin_kit::ModelWriter w(seed);
    funasr_nano_test::write_keys(w, g);
    funasr_nano_test::write_weights(w, g);
    if (!w.write(path)) return 1;
  }
  const std::vector<float> pcm = funasr_nano_test::chirp(seconds * 16000);

  const long before = peer::status_kib("VmRSS");
  vocrin_model* model = nullptr;
  if (vocrin_model_load_file(path.c_str(), nullptr, &model) != VOCRIN_STATUS_OK) {
    std::fprintf(stderr, "funasr_nano_peer: load failed\n");
    return 1;
  }
  const long after = peer::status_kib("VmRSS");
  auto* m = static_cast<vocrin::funasr_nano::FunAsrNanoModel*>(model);
  std::vector<float> feats;
  const int T = m->fbank->compute(pcm.data(), int64_t(pcm.size()), feats);
  {
    funasr_nano_test::Geometry f32 = g;
    f32.matrix_type = GGML_TYPE_F32;
    vocrin_kit::ModelWriter w(seed);
    funasr_nano_test::write_keys(w, f32);
    funasr_nano_test::write_weights(w, f32);
    w.set_str("kit.block", "funasr_nano.audio");
    w.add_values("in.features", {m->hparams.enc.d_input, T}, feats);
    if (!w.write(case_path)) return 1;
  }
  std::printf("model %s\ncase %s\nframes %d\nwidth %d\nrss_before_load %ld\nrss_after_load %ld\n", path.c_str(),
              case_path.c_str(), T, m->hparams.adaptor.llm_dim, before, after);
  std::fflush(stdout);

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
      if (s == nullptr) s = open_session(model, n);
      last = s;
      const double cpu0 = peer::cpu_ms();
      const auto t0 = std::chrono::steady_clock::now();
      const vocrin_status st = vocrin_run(s, pcm.data(), int32_t(pcm.size()), nullptr);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (st != VOCRIN_STATUS_INPUT_TOO_LONG) std::printf("error %d\n", int(st));
      else
        std::printf("ms %.3f fbank_ms %.3f enc_ms %.3f cpu_ms %.3f\n", ms, s->phase_us[0] / 1e3, s->phase_us[1] / 1e3,
                    peer::cpu_ms() - cpu0);
    } else if (op == "dump" && last != nullptr) {
      std::string out;
      cmd >> out;
      const auto& v = static_cast<vocrin::funasr_nano::FunAsrNanoSession*>(last)->adaptor_out;
      std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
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
