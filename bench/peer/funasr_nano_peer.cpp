// vocrin's side of the FunASR-Nano peer benchmark (bench/peer/funasr_nano_peer.js drives it): the
// encoder and the adaptor at Fun-ASR-Nano-2512's sizes (funasr_nano_test::released_geometry), with
// one decoder layer of the released widths and a small vocabulary, which the timed runs never reach.
//
//   funasr_nano_peer DIR TYPE [SECONDS]
//                         writes DIR/model.gguf (random weights, matrices of TYPE f32, f16 or q8_0) and
//                         DIR/case.gguf (the same weights in F32, the library's features of SECONDS
//                         of a chirp, default 10, and the keys the torch reference reads), loads the
//                         model and answers one command per line:
//     the commands of family_peer.h; a run times the features, encoder and adaptor (the
//     session's context of one position stops it before the decoder)
// Before the first command it prints "model <path>", "case <path>", "frames <T>", "width <llm_dim>"
// and the resident memory before and after the load ("rss_before_load", "rss_after_load").
#include <cstdio>
#include <string>
#include <vector>

#include "funasr_nano/tiny_funasr_nano.h"
#include "family_peer.h"

namespace {

funasr_nano_test::Geometry encoder_geometry(ggml_type type) {
  funasr_nano_test::Geometry g = funasr_nano_test::released_geometry();
  g.dec_layers = 1;
  g.extra_tokens = 0;
  g.matrix_type = type;
  return g;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string type_name = argc >= 3 ? argv[2] : "";
  ggml_type type = GGML_TYPE_F32;
  if (!peer::weight_type(type_name, &type)) {
    std::fprintf(stderr, "usage: funasr_nano_peer DIR f32|f16|q8_0 [SECONDS]\n");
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

  long before = 0, after = 0;
  vocrin_model* model = peer::load_measured(path, "funasr_nano_peer", &before, &after);
  if (model == nullptr) return 1;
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

  // A context of one position stops each run before the decoder, with "input too long".
  peer::Serving how{"fbank", VOCRIN_STATUS_INPUT_TOO_LONG, [](vocrin_session_params& sp) { sp.n_ctx = 1; }};
  peer::serve(model, pcm,
              [](vocrin_session* s) -> const std::vector<float>& {
                return static_cast<vocrin::funasr_nano::FunAsrNanoSession*>(s)->adaptor_out;
              },
              how);
  return 0;
}
