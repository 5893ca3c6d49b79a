// vocrin's side of the Granite Speech peer benchmark (bench/peer/granite_speech_peer.js drives it).
//
//   granite_speech_peer DIR TYPE [SECONDS]
//                         writes DIR/model.gguf at the audio geometry taken for the 2B variant
//                         (random weights, matrices of TYPE f32, f16 or q8_0; a one-layer stand-in
//                         decoder whose every arg-max is the end id, so a run stops after the
//                         prefill) and DIR/case.gguf (the same weights in F32, the library's stacked
//                         features of SECONDS of a chirp, default 10, and the keys the torch
//                         reference reads), loads the model and answers:
//     the commands of family_peer.h (dec_ms: the prefill; dump: the audio embeddings)
// Before the first command it prints "model <path>", "case <path>", "frames <T>", "tokens <N>",
// "rss_before_load <KiB>" and "rss_after_load <KiB>".
#include <cstdio>
#include <string>
#include <vector>

#include "granite_speech/tiny_granite.h"
#include "family_peer.h"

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
}  // namespace

int main(int argc, char** argv) {
  const std::string type_name = argc >= 3 ? argv[2] : "";
  ggml_type type = GGML_TYPE_F32;
  if (!peer::weight_type(type_name, &type)) {
    std::fprintf(stderr, "usage: granite_speech_peer DIR f32|f16|q8_0 [SECONDS]\n");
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
  long before = 0, after = 0;
  vocrin_model* model = peer::load_measured(path, "granite_speech_peer", &before, &after);
  if (model == nullptr) return 1;
  vocrin_session* first = peer::open_session(model, 1);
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

  peer::serve(model, pcm, [](vocrin_session* s) -> const std::vector<float>& {
    return static_cast<vocrin::granite::GraniteSession*>(s)->audio;
  });
  return 0;
}
