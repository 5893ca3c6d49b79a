// vocrin's side of the Granite Speech peer benchmark (bench/peer/granite_speech_peer.js drives it).
//
//   granite_speech_peer DIR TYPE [SECONDS]
//                         writes DIR/model.gguf at the audio geometry taken for the 2B variant
//                         (random weights, matrices of TYPE f32 or q8_0; a one-layer stand-in
//                         decoder whose every arg-max is the end id, so a run stops after the
//                         prefill) and DIR/case.gguf (the same weights in F32, the library's stacked
//                         features of SECONDS of a chirp, default 10, and the keys the torch
//                         reference reads), loads the model and answers:
//     run N               one run of the audio at N threads -> "ms <total> mel_ms <features>
//                         enc_ms <encoder and projector> dec_ms <prefill> cpu_ms <processor time>"
//     dump PATH           the last run's audio embeddings as raw float32 -> "ok"
//     rss                 resident memory now -> "rss <total KiB> <anonymous KiB> <file-backed KiB>"
//     quit
// Before the first command it prints "model <path>", "case <path>", "frames <T>", "tokens <N>",
// "rss_before_load <KiB>" and "rss_after_load <KiB>".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "granite/tiny_granite.h"
#include "peer_util.h"

namespace {

// 16 conformer blocks of 1024 (8 heads of 128, feed-forward 4096, kernel 15 over twice the
// width, blocks of 200 frames, 512 relative positions), 80 mels in pairs, a 2-block Q-Former of
// 1024 (16 heads, feed-forward 4096, windows of 15 frames, 3 embeddings each) into 2048.
granite_test::Geometry stand_in(ggml_type type) {
  granite_test::Geometry g;
  g.enc_layers = 16, g.hidden = 1024, g.enc_heads = 8, g.ff_mult = 4, g.kernel = 15, g.expansion = 2;
  g.context = 200, g.max_pos = 512, g.mels = 80, g.output_dim = 256;
  g.q_layers = 2, g.q_hidden = 1024, g.q_ffn = 4096, g.q_heads = 16, g.window = 15, g.downsample = 5;
  g.dec_layers = 1, g.h = 2048, g.ffn = 64, g.heads = 16, g.kv_heads = 4, g.head_dim = 128, g.max_positions = 4096;
  g.matrix_type = type;
  g.edit = [](tivok::test::TinyModel& m) {
    m.values["dec.output_norm.weight"] = [](const auto&, std::vector<float> v) {
      std::fill(v.begin(), v.end(), 0.0f);
      return v;
    };
  };
  g.edit_keys = [](vocrin_kit::ModelWriter& w) { w.set_u32("tokenizer.ggml.eos_token_id", 0); };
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
    std::fprintf(stderr, "usage: granite_speech_peer DIR f32|q8_0 [SECONDS]\n");
    return 2;
  }
  const int seconds = argc >= 4 ? std::atoi(argv[3]) : 10;
  const std::string dir = argv[1], path = dir + "/model.gguf", case_path = dir + "/case.gguf";
  const granite_test::Geometry g = stand_in(type);
  const uint32_t seed = 4;
  {
    vocrin_kit::ModelWriter w(seed);
    granite_test::write_keys(w, g);
    granite_test::write_weights(w, g);
    if (!w.write(path)) return 1;
  }
  const std::vector<float> pcm = granite_test::chirp(seconds * 16000);
  const long before = peer::status_kib("VmRSS");
  vocrin_model* model = nullptr;
  if (vocrin_model_load_file(path.c_str(), nullptr, &model) != VOCRIN_STATUS_OK) {
    std::fprintf(stderr, "granite_speech_peer: load failed\n");
    return 1;
  }
  const long after = peer::status_kib("VmRSS");
  vocrin_session* first = open_session(model, 1);
  if (first == nullptr || vocrin_run(first, pcm.data(), int32_t(pcm.size()), nullptr) != VOCRIN_STATUS_OK) return 1;
  const auto* fs = static_cast<vocrin::granite::GraniteSession*>(first);
  const std::vector<float> feat = fs->features;
  const int32_t n_audio = fs->n_audio;
  vocrin_session_free(first);
  const int input_dim = 2 * g.mels, T = int(feat.size()) / input_dim;
  {
    granite_test::Geometry f32 = g;
    f32.matrix_type = GGML_TYPE_F32;
    vocrin_kit::ModelWriter w(seed);
    granite_test::write_keys(w, f32);
    granite_test::write_weights(w, f32);
    w.set_str("kit.block", "granite_speech.audio");
    w.add_values("in.feat", {input_dim, T}, feat);
    if (!w.write(case_path)) return 1;
  }
  std::printf("model %s\ncase %s\nframes %d\ntokens %d\nrss_before_load %ld\nrss_after_load %ld\n", path.c_str(),
              case_path.c_str(), T, n_audio, before, after);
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
        std::printf("ms %.3f mel_ms %.3f enc_ms %.3f dec_ms %.3f cpu_ms %.3f\n", ms, s->phase_us[0] / 1e3,
                    s->phase_us[1] / 1e3, s->phase_us[2] / 1e3, peer::cpu_ms() - cpu0);
    } else if (op == "dump" && last != nullptr) {
      std::string out;
      cmd >> out;
      const auto& v = static_cast<vocrin::granite::GraniteSession*>(last)->audio;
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
