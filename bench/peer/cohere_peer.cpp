// vocrin's side of the Cohere peer benchmark (bench/peer/cohere_peer.js drives it).
//
//   cohere_peer DIR TYPE LAYERS [SECONDS]
//                         writes DIR/model.gguf (random weights, matrices of TYPE f32 or q8_0) and
//                         DIR/case.gguf (the same weights in F32, the library's mel frames of SECONDS
//                         of a chirp, default 10, and the keys the torch reference reads), loads the
//                         model and answers:
//     the commands of family_peer.h
// The geometry: the decoder as the ONNX pipeline's cache gives it (8 layers of width 1024, 8 heads
// of 128, 1024 positions, feed-forward 4096) behind LAYERS conformer layers of an encoder sized
// so that 48 of them and the decoder make about the catalog's 2B parameters: width 1280, 16 heads,
// feed-forward 5120, kernel 9, subsampling 8 with 256 channels, 128 mels (the model's own sizes
// are not known here). The decode ends at its first step: the encoder is what is compared.
// Before the first command it prints "model <path>", "case <path>", "frames <F>", "vocab <V>",
// "rss_before_load <KiB>" and "rss_after_load <KiB>".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cohere/tiny_cohere.h"
#include "family_peer.h"

namespace {

cohere_test::Geometry stand_in(ggml_type type, int layers) {
  cohere_test::Geometry g;
  g.d = 1280, g.heads = 16, g.enc_layers = layers, g.enc_ffn = 5120, g.kernel = 9, g.channels = 256;
  g.H = 1024, g.dec_heads = 8, g.dec_layers = 8, g.dec_ffn = 4096, g.max_seq = 1024;
  g.pos_emb_max_len = 5000;
  g.activation = "relu";
  g.ending = cohere_test::Ending::at_once;
  g.matrix_type = type;
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string type_name = argc >= 3 ? argv[2] : "";
  ggml_type type = GGML_TYPE_F32;
  const int layers = argc >= 4 ? std::atoi(argv[3]) : 0;
  if (!peer::matrix_type(type_name, &type) || layers < 1) {
    std::fprintf(stderr, "usage: cohere_peer DIR f32|q8_0 LAYERS [SECONDS]\n");
    return 2;
  }
  const int seconds = argc >= 5 ? std::atoi(argv[4]) : 10;
  const std::string dir = argv[1], path = dir + "/model.gguf", case_path = dir + "/case.gguf";
  const cohere_test::Geometry g = stand_in(type, layers);
  const uint32_t seed = 11;
  {
    vocrin_kit::ModelWriter w(seed);
    cohere_test::write_keys(w, g);
    cohere_test::write_weights(w, g);
    if (!w.write(path)) return 1;
  }
  const std::vector<float> pcm = cohere_test::chirp(seconds * 16000);
  long before = 0, after = 0;
  vocrin_model* model = peer::load_measured(path, "cohere_peer", &before, &after);
  if (model == nullptr) return 1;
  auto* m = static_cast<vocrin::cohere::CohereModel*>(model);
  std::vector<float> mel;
  int32_t n_mels = 0, F = 0;
  m->mel_frontend->compute(pcm.data(), int64_t(pcm.size()), mel, &n_mels, &F, 0);
  {
    cohere_test::Geometry f32 = g;
    f32.matrix_type = GGML_TYPE_F32;
    vocrin_kit::ModelWriter w(seed);
    cohere_test::write_keys(w, f32);
    cohere_test::write_weights(w, f32);
    w.add_values("in.mel", {F, n_mels}, mel);
    if (!w.write(case_path)) return 1;
  }
  std::printf("model %s\ncase %s\nframes %d\nvocab %d\nrss_before_load %ld\nrss_after_load %ld\n", path.c_str(),
              case_path.c_str(), F, cohere_test::vocab_size(), before, after);
  std::fflush(stdout);

  peer::serve(model, pcm, [](vocrin_session* s) -> const std::vector<float>& {
    return static_cast<vocrin::cohere::CohereSession*>(s)->encoder_out;
  });
  return 0;
}
