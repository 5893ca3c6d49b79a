// Writes the seed corpus of the GGUF model fuzzer: small valid Whisper models (English-only and
// multilingual, F32 and F16 weights). Usage: write_gguf_seeds DIR
#include <cstdio>
#include <string>

#include "whisper/tiny_whisper.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  whisper_test::Geometry g;
  g.d = 8;
  g.heads = 2;
  g.enc_layers = 1;
  g.dec_layers = 1;
  g.mels = 4;
  g.src_pos = 10;
  g.n_ctx = 8;
  g.n_samples = 3200;
  g.frames = 20;
  int written = 0;
  for (bool multilingual : {false, true})
    for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16}) {
      whisper_test::Geometry gg = g;
      gg.multilingual = multilingual;
      vocrin_kit::ModelWriter w(3);
      whisper_test::write_keys(w, gg);
      whisper_test::write_weights(w, gg, t);
      const std::string path = dir + "/whisper_" + (multilingual ? "multi_" : "en_") + ggml_type_name(t) + ".gguf";
      written += w.write(path) ? 1 : 0;
    }
  std::printf("%d seeds\n", written);
  return written == 4 ? 0 : 1;
}
