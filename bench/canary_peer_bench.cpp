// The Canary encoder against ONNX Runtime on the same network, side by side in one run: a model of
// Canary 180M Flash's encoder widths (17 conformer layers 512 wide, 8 heads, feed-forward 2048,
// kernel 9, subsampling 8 with 256 channels, 128 mels) with random weights, as a GGUF file for the
// library and exported from the torch reference (tests/vocrin/kit/ref_canary.py) with
// torch.onnx.export for ONNX Runtime. Both take the library's features of the same audio; the
// times alternate, run by run. The library's decoder runs one step (a session context of the
// prompt and one token) and is not timed.
//
//   canary_peer_bench [--layers 17] [--seconds 30] [--threads 1,2,4] [--reps 3] [--type f32|f16|q8_0]
//
// --type writes the library's matrices in that type (ONNX Runtime keeps the F32 values they were
// rounded from). Pin the run with taskset -c; figures on a shared machine are noisy.
#include <cmath>

#include "canary/tiny_canary.h"
#include "conformer_peer.h"

int main(int argc, char** argv) {
  const conformer_peer::Options o = conformer_peer::parse(argc, argv, 17);
  ggml_time_init();
  canary_test::Geometry g;
  g.d = 512, g.heads = 8, g.enc_layers = o.layers, g.enc_ffn = 2048, g.kernel = 9, g.channels = 256;
  g.D = 1024, g.dec_heads = 16, g.dec_layers = 1, g.dec_ffn = 1024, g.max_pos = 1024;
  g.pos_emb_max_len = 5000;
  g.projection = true;
  const std::string tag = conformer_peer::tag();
  canary_test::Geometry timed = g;  // the case below keeps F32 matrices for the export
  timed.matrix_type = o.type;
  const std::string model_path = canary_test::write_model("peer_canary_" + tag + ".gguf", timed, 5);
  vocrin_model* model = conformer_peer::load(model_path);
  if (model == nullptr) return 1;
  auto* cm = static_cast<vocrin::canary::CanaryModel*>(model);
  const std::vector<float> pcm = canary_test::chirp(o.seconds * 16000);
  std::vector<float> feats;
  int32_t n_mels = 0, n_frames = 0;
  cm->mel_frontend->compute(pcm.data(), int64_t(pcm.size()), feats, &n_mels, &n_frames, 0);

  const std::string case_path = canary_test::write_model("peer_canary_case_" + tag + ".gguf", g, 5,
                                                         [&](vocrin_kit::ModelWriter& w) {
                                                           w.add_values("in.mel", {n_frames, n_mels}, feats);
                                                         });
  conformer_peer::Encoder e;
  e.onnx = conformer_peer::export_onnx(case_path, "/usr/bin/python3 " TIVOK_SOURCE_DIR
                                                  "/tests/vocrin/kit/export_aed_onnx.py canary-encoder '" +
                                                      case_path + "' DIR");
  if (e.onnx.empty()) return 1;
  const std::filesystem::path dir = e.onnx;
  e.onnx /= "encoder-model.onnx";
  e.output = "encoder_embeddings";
  e.n_ctx = 5 + 1;  // the prompt and one token: the decoder does not weigh in
  // ONNX Runtime's [1, T, D] against the library's D x T (frame by frame).
  e.worst = [](const std::vector<float>& ort_out, vocrin_session* vs) {
    const auto* s = static_cast<vocrin::canary::CanarySession*>(vs);
    const size_t n = s->encoder_out.size();
    double worst = ort_out.size() == n ? 0.0 : INFINITY;
    for (size_t i = 0; i < n && ort_out.size() == n; ++i)
      worst = std::max(worst, double(std::abs(ort_out[i] - s->encoder_out[i])));
    return worst;
  };
  std::printf("layers %d, audio %d s, %d feature frames\n", o.layers, o.seconds, n_frames);
  const int rc = conformer_peer::time_against_ort(model, pcm, feats, n_mels, n_frames, e, o);
  std::filesystem::remove_all(dir);
  std::filesystem::remove(model_path);
  vocrin_model_free(model);
  return rc;
}
