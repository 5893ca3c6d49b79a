// vocrin's side of the Granite 5 CTC peer benchmark (bench/peer/granite5_ctc_peer.js drives it).
//
//   granite5_ctc_peer DIR TYPE [SECONDS]
//                         writes DIR/model.gguf at a stand-in geometry of about 440M parameters
//                         (random weights, matrices of TYPE f32, f16 or q8_0) and DIR/case.gguf (the same
//                         weights in F32, the library's stacked features of SECONDS of a chirp,
//                         default 10, and the keys the torch reference reads), loads the model and
//                         answers:
//     the commands of family_peer.h
// Before the first command it prints "model <path>", "case <path>", "frames <T>", "vocab <V>",
// "rss_before_load <KiB>" and "rss_after_load <KiB>".
#include <cstdio>
#include <string>
#include <vector>

#include "granite_speech5_ctc/tiny_granite5_ctc.h"
#include "family_peer.h"

namespace {

// The stand-in: 16 blocks of 1024 (8 heads of 128, FFN 4096, depthwise kernel 15 over twice the
// width), attention blocks of 200 frames, 512 relative positions, the frame rate halved after
// block 4, self-conditioning after block 8, 80 mels stacked to 320 inputs, the test vocabulary:
// about 440M parameters.
granite5_ctc_test::Geometry stand_in(ggml_type type) {
  granite5_ctc_test::Geometry g;
  g.layers = 16, g.hidden = 1024, g.heads = 8, g.head_dim = 128, g.inter = 4096, g.kernel = 15, g.expansion = 2;
  g.context = 200, g.max_pos = 512, g.self_cond = 8, g.subsample = {4};
  g.num_mels = 80, g.n_fft = 512, g.win = 400, g.hop = 160;
  g.matrix_type = type;
  return g;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string type_name = argc >= 3 ? argv[2] : "";
  ggml_type type = GGML_TYPE_F32;
  if (!peer::weight_type(type_name, &type)) {
    std::fprintf(stderr, "usage: granite5_ctc_peer DIR f32|f16|q8_0 [SECONDS]\n");
    return 2;
  }
  const int seconds = argc >= 4 ? std::atoi(argv[3]) : 10;
  const std::string dir = argv[1], path = dir + "/model.gguf", case_path = dir + "/case.gguf";
  const granite5_ctc_test::Geometry g = stand_in(type);
  const uint32_t seed = 4;
  {
    vocrin_kit::ModelWriter w(seed);
    granite5_ctc_test::write_keys(w, g);
    granite5_ctc_test::write_weights(w, g);
    if (!w.write(path)) return 1;
  }
  const std::vector<float> pcm = granite5_ctc_test::chirp(seconds * 16000);
  long before = 0, after = 0;
  vocrin_model* model = peer::load_measured(path, "granite5_ctc_peer", &before, &after);
  if (model == nullptr) return 1;
  vocrin_session* first = peer::open_session(model, 1);
  if (first == nullptr || vocrin_run(first, pcm.data(), int32_t(pcm.size()), nullptr) != VOCRIN_STATUS_OK) return 1;
  const std::vector<float> feat = static_cast<vocrin::granite5_ctc::Granite5CtcSession*>(first)->features;
  vocrin_session_free(first);
  const int input_dim = g.num_mels * 4, T = int(feat.size()) / input_dim;
  {
    granite5_ctc_test::Geometry f32 = g;
    f32.matrix_type = GGML_TYPE_F32;
    vocrin_kit::ModelWriter w(seed);
    granite5_ctc_test::write_keys(w, f32);
    granite5_ctc_test::write_weights(w, f32);
    w.set_str("kit.block", "granite5_ctc.network");
    w.set_str("cfg.stage", "enc.ctc_logits");
    w.add_values("in.feat", {input_dim, T}, feat);
    if (!w.write(case_path)) return 1;
  }
  std::printf("model %s\ncase %s\nframes %d\nvocab %d\nrss_before_load %ld\nrss_after_load %ld\n", path.c_str(),
              case_path.c_str(), T, granite5_ctc_test::vocab_size(), before, after);
  std::fflush(stdout);

  peer::serve(model, pcm, [](vocrin_session* s) -> const std::vector<float>& { return static_cast<vocrin::granite5_ctc::Granite5CtcSession*>(s)->logits; });
  return 0;
}
