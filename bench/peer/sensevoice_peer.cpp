// vocrin's side of the SenseVoice peer benchmark (bench/peer/sensevoice_peer.js drives it).
//
//   sensevoice_peer DIR TYPE [SECONDS]
//                         writes DIR/model.gguf at SenseVoice Small's geometry (random weights,
//                         matrices of TYPE f32, f16 or q8_0) and DIR/case.gguf (the same weights in F32,
//                         the library's features of SECONDS of a chirp, default 10, and the keys the
//                         torch reference reads), loads the model and answers one command per line:
//     the commands of family_peer.h
// Before the first command it prints "model <path>", "case <path>", "frames <T>", "vocab <V>" and
// the resident memory before and after the load ("rss_before_load", "rss_after_load").
#include <cstdio>
#include <string>
#include <vector>

#include "family_peer.h"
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
}  // namespace

int main(int argc, char** argv) {
  const std::string type_name = argc >= 3 ? argv[2] : "";
  ggml_type type = GGML_TYPE_F32;
  if (!peer::weight_type(type_name, &type)) {
    std::fprintf(stderr, "usage: sensevoice_peer DIR f32|f16|q8_0 [SECONDS]\n");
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

  long before = 0, after = 0;
  vocrin_model* model = peer::load_measured(path, "sensevoice_peer", &before, &after);
  if (model == nullptr) return 1;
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

  peer::serve(model, pcm, [](vocrin_session* s) -> const std::vector<float>& { return static_cast<vocrin::sensevoice::SenseVoiceSession*>(s)->log_probs; }, {"fbank"});
  return 0;
}
