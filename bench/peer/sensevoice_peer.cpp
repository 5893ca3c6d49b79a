// vocrin's side of the SenseVoice peer benchmark (bench/peer/sensevoice_peer.js drives it).
//
//   sensevoice_peer DIR TYPE [SECONDS]
//                         writes DIR/model.gguf at SenseVoice Small's geometry (random weights,
//                         matrices of TYPE f32 or q8_0) and DIR/case.gguf (the same weights in F32,
//                         the library's features of SECONDS of a chirp, default 10, and the keys the
//                         torch reference reads), loads the model and answers one command per line:
//     run N               one run of the audio at N threads -> "ms <total> fbank_ms <features>
//                         enc_ms <encoder graph> dec_ms <CTC decode> cpu_ms <processor time>"
//     dump PATH           the last run's log-probabilities as raw float32 -> "ok"
//     rss                 resident memory now -> "rss <total KiB> <anonymous KiB> <file-backed KiB>"
//     quit
// Before the first command it prints "model <path>", "case <path>", "frames <T>", "vocab <V>" and
// the resident memory before and after the load ("rss_before_load", "rss_after_load").
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "peer_util.h"
#include "sensevoice/tiny_sensevoice.h"

namespace {

// SenseVoice Small: 1 + 49 SAN-M layers and 20 tp layers of 512, 4 heads, FFN 2048, kernel 11,
// 80 mels x 7 = 560 inputs, 25055 tokens.
sensevoice_test::Geometry small(ggml_type type) {
  sensevoice_test::Geometry g;
  g.num_mels = 80, g.lfr_m = 7, g.lfr_n = 6, g.d_input = 560;
  g.d_model = 512, g.heads = 4, g.d_ff = 2048, g.kernel = 11;
  g.n_blocks = 50, g.tp_blocks = 20;
  g.extra_tokens = 25055 - sensevoice_test::vocab_size();
  g.matrix_type = type;
  return g;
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
  const std::string type_name = argc >= 3 ? argv[2] : "";
  ggml_type type = GGML_TYPE_F32;
  if (type_name == "q8_0") type = GGML_TYPE_Q8_0;
  else if (type_name != "f32") {
    std::fprintf(stderr, "usage: sensevoice_peer DIR f32|q8_0 [SECONDS]\n");
    return 2;
  }
  const int seconds = argc >= 4 ? std::atoi(argv[3]) : 10;
  const std::string dir = argv[1], path = dir + "/model.gguf", case_path = dir + "/case.gguf";
  const sensevoice_test::Geometry g = small(type);
  const uint32_t seed = 3;
  {
    vocrin_kit::ModelWriter w(seed);
    sensevoice_test::write_keys(w, g);
    sensevoice_test::write_weights(w, g);
    if (!w.write(path)) return 1;
  }
  const std::vector<float> pcm = sensevoice_test::chirp(seconds * 16000);

  const long before = peer::status_kib("VmRSS");
  vocrin_model* model = nullptr;
  if (vocrin_model_load_file(path.c_str(), nullptr, &model) != VOCRIN_STATUS_OK) {
    std::fprintf(stderr, "sensevoice_peer: load failed\n");
    return 1;
  }
  const long after = peer::status_kib("VmRSS");
  auto* m = static_cast<vocrin::sensevoice::SenseVoiceModel*>(model);
  std::vector<float> feats;
  const int T = m->fbank->compute(pcm.data(), int64_t(pcm.size()), feats);
  {
    sensevoice_test::Geometry f32 = g;
    f32.matrix_type = GGML_TYPE_F32;
    vocrin_kit::ModelWriter w(seed);
    sensevoice_test::write_keys(w, f32);
    sensevoice_test::write_weights(w, f32);
    w.set_str("kit.block", "sensevoice.network");
    w.set_str("cfg.stage", "ctc.log_probs");
    w.set_u32("cfg.lid", uint32_t(m->hparams.lang_auto));
    w.set_u32("cfg.textnorm", uint32_t(m->hparams.withitn));
    w.add_values("in.features", {g.d_input, T}, feats);
    if (!w.write(case_path)) return 1;
  }
  std::printf("model %s\ncase %s\nframes %d\nvocab %d\nrss_before_load %ld\nrss_after_load %ld\n", path.c_str(),
              case_path.c_str(), T, m->hparams.vocab_size, before, after);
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
      if (st != VOCRIN_STATUS_OK) std::printf("error %d\n", int(st));
      else
        std::printf("ms %.3f fbank_ms %.3f enc_ms %.3f dec_ms %.3f cpu_ms %.3f\n", ms, s->phase_us[0] / 1e3,
                    s->phase_us[1] / 1e3, s->phase_us[2] / 1e3, peer::cpu_ms() - cpu0);
    } else if (op == "dump" && last != nullptr) {
      std::string out;
      cmd >> out;
      const auto& v = static_cast<vocrin::sensevoice::SenseVoiceSession*>(last)->log_probs;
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
