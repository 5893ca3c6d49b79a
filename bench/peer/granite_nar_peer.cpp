// vocrin's side of the Granite Speech NAR peer benchmark (bench/peer/granite_nar_peer.js drives it).
//
//   granite_nar_peer DIR TYPE [SECONDS] [DECODER_LAYERS] [ENCODER_LAYERS] [VOCAB]
//                         writes DIR/model.gguf at the stand-in geometry below (random weights,
//                         matrices of TYPE f32, f16 or q8_0; DECODER_LAYERS, default 40, and
//                         ENCODER_LAYERS, default 16, trim the stacks where memory is short, and
//                         VOCAB, default 100352, the text vocabulary) and DIR/case.gguf (the same weights in F32,
//                         the library's stacked features of SECONDS of a chirp, default 10, the run's
//                         text slots and the keys the torch reference reads), loads the model and
//                         answers:
//     run N               one run of the audio at N threads -> "ms <total> mel_ms <features>
//                         enc_ms <encoder graph> dec_ms <decoder graph> cpu_ms <processor time>"
//     dump DIR            the last run's BPE logits and audio tokens as DIR/vocrin_bpe.f32 and
//                         DIR/vocrin_audio.f32 -> "ok"
//     rss                 resident memory now and at its peak -> "rss <total KiB> <peak KiB>"
//     prof N R            R runs at N threads node by node, as family_peer.h's (all three graphs)
//     quit
// Before the first command it prints "model <path>", "case <path>", "frames <T>", "slots <S>",
// "audio <n_audio>", "rss_before_load <KiB>" and "rss_after_load <KiB>".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "family_peer.h"
#include "granite_speech_nar/tiny_granite_nar.h"
#include "peer_util.h"

namespace {

// The stand-in of the 2B NAR model: an encoder of 16 conformer blocks of 1024 (8 heads of 128,
// feed-forward 4096, depthwise kernel 15 over twice the width, attention blocks of 200 frames,
// 512 relative positions, 80 mels stacked to 160 inputs, 384 character classes), four captured
// blocks, a projector of 2 blocks of 1024 (16 heads, MLP 4096) over windows of 15 frames with 3
// queries each, and a text decoder of 40 blocks of 2048 (32 query and 8 key/value heads of 64,
// SwiGLU 8192) over a vocabulary of 100352 tokens: about 2.9B parameters. The released file's
// exact sizes are not known here; these follow the published Granite Speech encoder and a
// 2B-class Granite decoder.
granite_nar_test::Geometry stand_in(ggml_type type, int decoder_layers, int encoder_layers, int vocab) {
  granite_nar_test::Geometry g;
  g.layers = encoder_layers, g.hidden = 1024, g.heads = 8, g.head_dim = 128, g.char_classes = 384, g.ff_mult = 4;
  g.kernel = 15, g.expansion = 2, g.context = 200, g.max_pos = 512, g.pool_window = 4;
  g.layer_indices = {encoder_layers / 4, encoder_layers / 2, 3 * encoder_layers / 4, -1};
  g.prj_layers = 2, g.prj_hidden = 1024, g.prj_mlp = 4, g.prj_heads = 16, g.block = 15, g.downsample = 5;
  g.dec_layers = decoder_layers, g.dec_hidden = 2048, g.dec_inter = 8192, g.dec_heads = 32, g.dec_kv_heads = 8;
  g.dec_head_dim = 64, g.max_positions = 4096, g.emb_mult = 12.0f, g.logits_scaling = 8.0f;
  g.attn_mult = 0.015625f, g.resid_mult = 0.22f;
  g.num_mels = 80, g.n_fft = 512, g.win = 400, g.hop = 160;
  g.extra_tokens = vocab - granite_nar_test::vocab_size();
  g.matrix_type = type;
  return g;
}

void write_f32(const std::string& path, const std::vector<float>& v) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string type_name = argc >= 3 ? argv[2] : "";
  ggml_type type = GGML_TYPE_F32;
  if (!peer::weight_type(type_name, &type)) {
    std::fprintf(stderr, "usage: granite_nar_peer DIR f32|f16|q8_0 [SECONDS] [DECODER_LAYERS] [ENCODER_LAYERS] [VOCAB]\n");
    return 2;
  }
  const int seconds = argc >= 4 ? std::atoi(argv[3]) : 10;
  const int decoder_layers = argc >= 5 ? std::atoi(argv[4]) : 40;
  const int encoder_layers = argc >= 6 ? std::atoi(argv[5]) : 16;
  const int vocab = argc >= 7 ? std::atoi(argv[6]) : 100352;
  if (encoder_layers < 4 || decoder_layers < 1 || vocab < granite_nar_test::vocab_size()) return 2;
  const std::string dir = argv[1], path = dir + "/model.gguf", case_path = dir + "/case.gguf";
  const granite_nar_test::Geometry g = stand_in(type, decoder_layers, encoder_layers, vocab);
  const uint32_t seed = 4;
  {
    vocrin_kit::ModelWriter w(seed);
    granite_nar_test::write_keys(w, g);
    granite_nar_test::write_weights(w, g);
    if (!w.write(path)) return 1;
  }
  const std::vector<float> pcm = granite_nar_test::chirp(seconds * 16000);
  const long before = peer::status_kib("VmRSS");
  vocrin_model* model = nullptr;
  if (vocrin_model_load_file(path.c_str(), nullptr, &model) != VOCRIN_STATUS_OK) {
    std::fprintf(stderr, "granite_nar_peer: load failed\n");
    return 1;
  }
  const long after = peer::status_kib("VmRSS");
  vocrin_session* first = peer::open_session(model, 4);
  if (first == nullptr || vocrin_run(first, pcm.data(), int32_t(pcm.size()), nullptr) != VOCRIN_STATUS_OK) return 1;
  auto* fs = static_cast<vocrin::granite_nar::GraniteNarSession*>(first);
  const std::vector<float> feat = fs->features;
  const int T = fs->T, n_audio = fs->n_audio;
  // The run's text slots, pooled again from its logits: importance = 1 - the mid-depth blank
  // probability of each frame.
  const auto* m = static_cast<const vocrin::granite_nar::GraniteNarModel*>(model);
  std::vector<int32_t> hypothesis, slots;
  {
    const int C = m->hparams.enc_output_dim, V = m->hparams.bpe_output_dim;
    std::vector<float> importance(static_cast<size_t>(T));
    for (int t = 0; t < T; ++t) {
      const float* row = fs->ctc_logits.data() + size_t(t) * size_t(C);
      double top = row[0], sum = 0.0;
      for (int c = 1; c < C; ++c) top = std::max<double>(top, row[c]);
      for (int c = 0; c < C; ++c) sum += std::exp(double(row[c]) - top);
      importance[size_t(t)] = float(1.0 - std::exp(double(row[0]) - top) / sum);
    }
    vocrin::granite_nar::bpe_ctc_decode(importance, fs->bpe_logits.data(), V, T, m->hparams.bpe_pool_window,
                                        m->hparams.bpe_blank_id, &hypothesis);
    vocrin::granite_nar::build_text_slots(hypothesis, m->hparams.eos_id, &slots);
  }
  vocrin_session_free(first);
  {
    granite_nar_test::Geometry f32 = g;
    f32.matrix_type = GGML_TYPE_F32;
    vocrin_kit::ModelWriter w(seed);
    granite_nar_test::write_keys(w, f32);
    granite_nar_test::write_weights(w, f32);
    w.set_str("kit.block", "granite_nar.network");
    w.set_str("cfg.stage", "enc.ctc_bpe_logits");
    w.set_u32("cfg.n_audio", uint32_t(n_audio));
    w.add_values("in.feat", {2 * g.num_mels, T}, feat);
    w.add_values("in.ids", {int64_t(slots.size())}, std::vector<float>(slots.begin(), slots.end()));
    if (!w.write(case_path)) return 1;
  }
  std::printf("model %s\ncase %s\nframes %d\nslots %zu\naudio %d\nrss_before_load %ld\nrss_after_load %ld\n",
              path.c_str(), case_path.c_str(), T, slots.size(), n_audio, before, after);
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
      if (s == nullptr) s = peer::open_session(model, n);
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
      const auto* ls = static_cast<vocrin::granite_nar::GraniteNarSession*>(last);
      write_f32(out + "/vocrin_bpe.f32", ls->bpe_logits);
      write_f32(out + "/vocrin_audio.f32", ls->audio_embeds);
      std::printf("ok\n");
    } else if (op == "prof") {
      int n = 0, runs = 1;
      cmd >> n >> runs;
      vocrin_session*& s = sessions[n];
      if (s == nullptr) s = peer::open_session(model, n);
      peer::profile(s, pcm, runs);
    } else if (op == "rss") {
      std::printf("rss %ld %ld\n", peer::status_kib("VmRSS"), peer::status_kib("VmHWM"));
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
