// vocrin's side of the MedASR peer benchmark (bench/peer/medasr_peer.js drives it).
//
//   medasr_peer DIR TYPE [SECONDS]
//                         writes DIR/model.gguf at a stand-in geometry of about 100M parameters
//                         (random weights, matrices of TYPE f32, f16 or q8_0) and DIR/case.gguf (the same
//                         weights in F32, the library's mel frames of SECONDS of a chirp, default
//                         10, and the keys the torch reference reads), loads the model and answers:
//     the commands of family_peer.h
// Before the first command it prints "model <path>", "case <path>", "frames <F>", "vocab <V>",
// "rss_before_load <KiB>" and "rss_after_load <KiB>".
#include <cstdio>
#include <string>
#include <vector>

#include "medasr/tiny_medasr.h"
#include "family_peer.h"

namespace {

// The stand-in: 17 blocks of 512 (8 heads, FFN 2048, an even depthwise kernel of 32), 128 mels,
// a 512-channel subsampler, the test vocabulary: about 103M parameters.
medasr_test::Geometry stand_in(ggml_type type) {
  medasr_test::Geometry g;
  g.layers = 17, g.hidden = 512, g.heads = 8, g.inter = 2048, g.conv_kernel = 32;
  g.num_mels = 128, g.sub_kernel = 3, g.sub_channels = 512;
  g.matrix_type = type;
  return g;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string type_name = argc >= 3 ? argv[2] : "";
  ggml_type type = GGML_TYPE_F32;
  if (!peer::weight_type(type_name, &type)) {
    std::fprintf(stderr, "usage: medasr_peer DIR f32|f16|q8_0 [SECONDS]\n");
    return 2;
  }
  const int seconds = argc >= 4 ? std::atoi(argv[3]) : 10;
  const std::string dir = argv[1], path = dir + "/model.gguf", case_path = dir + "/case.gguf";
  const medasr_test::Geometry g = stand_in(type);
  const uint32_t seed = 3;
  {
    vocrin_kit::ModelWriter w(seed);
    medasr_test::write_keys(w, g);
    medasr_test::write_weights(w, g);
    if (!w.write(path)) return 1;
  }
  const std::vector<float> pcm = medasr_test::chirp(seconds * 16000);
  long before = 0, after = 0;
  vocrin_model* model = peer::load_measured(path, "medasr_peer", &before, &after);
  if (model == nullptr) return 1;
  auto* m = static_cast<vocrin::medasr::MedAsrModel*>(model);
  vocrin_session* first = peer::open_session(model, 1);
  if (first == nullptr || vocrin_run(first, pcm.data(), int32_t(pcm.size()), nullptr) != VOCRIN_STATUS_OK) return 1;
  const std::vector<float> mel = static_cast<vocrin::medasr::MedAsrSession*>(first)->features;
  vocrin_session_free(first);
  const int F = int(mel.size()) / g.num_mels;
  {
    medasr_test::Geometry f32 = g;
    f32.matrix_type = GGML_TYPE_F32;
    vocrin_kit::ModelWriter w(seed);
    medasr_test::write_keys(w, f32);
    medasr_test::write_weights(w, f32);
    w.set_str("kit.block", "medasr.network");
    w.set_str("cfg.stage", "enc.ctc_logits.raw");
    w.add_values("in.mel", {g.num_mels, F}, mel);
    if (!w.write(case_path)) return 1;
  }
  std::printf("model %s\ncase %s\nframes %d\nvocab %d\nrss_before_load %ld\nrss_after_load %ld\n", path.c_str(),
              case_path.c_str(), F, m->hparams.vocab_size, before, after);
  std::fflush(stdout);

  peer::serve(model, pcm, [](vocrin_session* s) -> const std::vector<float>& { return static_cast<vocrin::medasr::MedAsrSession*>(s)->logits; });
  return 0;
}
