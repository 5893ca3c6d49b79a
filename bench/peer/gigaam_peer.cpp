// vocrin's side of the GigaAM peer benchmark (bench/peer/gigaam_peer.js drives it).
//
//   gigaam_peer DIR TYPE HEAD [SECONDS]
//                         writes DIR/model.gguf at the v3 geometry (16 blocks of 768, 16 heads, FFN
//                         3072, 64 mels; random weights, matrices of TYPE f32, f16 or q8_0, HEAD ctc or
//                         rnnt) and DIR/case.gguf (the same weights in F32, the library's mel frames
//                         of SECONDS of a chirp, default 10, and the keys the torch reference reads),
//                         loads the model and answers:
//     the commands of family_peer.h
// Before the first command it prints "model <path>", "case <path>", "frames <F>", "rows <T'>",
// "rss_before_load <KiB>" and "rss_after_load <KiB>".
#include <cstdio>
#include <string>
#include <vector>

#include "gigaam/tiny_gigaam.h"
#include "family_peer.h"

namespace {

// GigaAM v3: 16 blocks of 768 (16 heads, FFN 3072, depthwise kernel 5), 64 mels over a 320-point
// transform with a hop of 160, a subsampling kernel of 5, a 320-wide predictor and joint; the
// test vocabulary.
gigaam_test::Geometry v3(ggml_type type, vocrin::gigaam::HeadKind head) {
  gigaam_test::Geometry g;
  g.head = head;
  g.layers = 16, g.d_model = 768, g.heads = 16, g.d_ff = 3072, g.conv_kernel = 5, g.subs_kernel = 5;
  g.num_mels = 64, g.n_fft = 320, g.win = 320, g.hop = 160;
  g.pred_hidden = 320, g.joint_hidden = 320;
  g.matrix_type = type;
  return g;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string type_name = argc >= 3 ? argv[2] : "", head_name = argc >= 4 ? argv[3] : "";
  ggml_type type = GGML_TYPE_F32;
  if (!peer::weight_type(type_name, &type)) type = GGML_TYPE_COUNT;
  vocrin::gigaam::HeadKind head = vocrin::gigaam::HeadKind::ctc;
  if (head_name == "rnnt") head = vocrin::gigaam::HeadKind::rnnt;
  else if (head_name != "ctc") type = GGML_TYPE_COUNT;
  if (type == GGML_TYPE_COUNT) {
    std::fprintf(stderr, "usage: gigaam_peer DIR f32|f16|q8_0 ctc|rnnt [SECONDS]\n");
    return 2;
  }
  const int seconds = argc >= 5 ? std::atoi(argv[4]) : 10;
  const std::string dir = argv[1], path = dir + "/model.gguf", case_path = dir + "/case.gguf";
  const gigaam_test::Geometry g = v3(type, head);
  const uint32_t seed = 5;
  {
    vocrin_kit::ModelWriter w(seed);
    gigaam_test::write_keys(w, g);
    gigaam_test::write_weights(w, g);
    if (!w.write(path)) return 1;
  }
  const std::vector<float> pcm = gigaam_test::chirp(seconds * 16000);
  long before = 0, after = 0;
  vocrin_model* model = peer::load_measured(path, "gigaam_peer", &before, &after);
  if (model == nullptr) return 1;
  vocrin_session* first = peer::open_session(model, 1);
  if (first == nullptr || vocrin_run(first, pcm.data(), int32_t(pcm.size()), nullptr) != VOCRIN_STATUS_OK) return 1;
  const auto* fs = static_cast<vocrin::gigaam::GigaamSession*>(first);
  const std::vector<float> mel = fs->features;
  const int rows = int(fs->host_encoded.size()) / g.d_model;
  vocrin_session_free(first);
  const int F = int(mel.size()) / g.num_mels;
  {
    gigaam_test::Geometry f32 = g;
    f32.matrix_type = GGML_TYPE_F32;
    vocrin_kit::ModelWriter w(seed);
    gigaam_test::write_keys(w, f32);
    gigaam_test::write_weights(w, f32);
    w.set_str("kit.block", "gigaam.network");
    w.set_str("cfg.stage", "rnnt.encoded");
    w.add_values("in.mel", {F, g.num_mels}, mel);
    if (!w.write(case_path)) return 1;
  }
  std::printf("model %s\ncase %s\nframes %d\nrows %d\nrss_before_load %ld\nrss_after_load %ld\n", path.c_str(),
              case_path.c_str(), F, rows, before, after);
  std::fflush(stdout);

  peer::serve(model, pcm, [](vocrin_session* s) -> const std::vector<float>& { return static_cast<vocrin::gigaam::GigaamSession*>(s)->host_encoded; });
  return 0;
}
