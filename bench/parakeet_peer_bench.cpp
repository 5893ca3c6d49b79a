// The Parakeet encoder against ONNX Runtime on the same network, side by side in one run: a model
// of TDT 0.6B's widths (1024 wide, 8 heads, feed-forward 4096, kernel 9, 256 subsampling channels,
// 128 mels) with random weights, as a GGUF file for the library and exported from the torch
// reference (tests/vocrin/kit/ref_parakeet.py) with torch.onnx.export for ONNX Runtime. Both take
// the library's features of the same audio; the times alternate, run by run.
//
//   parakeet_peer_bench [--layers 6] [--seconds 30] [--threads 1,2,4] [--reps 3] [--type f32|f16|q8_0]
//
// The layer count is below the real 24: a traced F32 network of 24 such layers is past the 2 GiB
// a single ONNX file holds. --type writes the library's matrices in that type (ONNX Runtime keeps the
// F32 values they were rounded from). Pin the run with taskset -c; figures on a shared machine are noisy.
#include <cmath>

#include "conformer_peer.h"
#include "parakeet/tiny_parakeet.h"
#include "parakeet_stream_geometry.h"

int main(int argc, char** argv) {
  const conformer_peer::Options o = conformer_peer::parse(argc, argv, 6);
  ggml_time_init();
  parakeet_test::Geometry g = parakeet_bench::offline_widths(o.layers);
  const std::string tag = conformer_peer::tag();
  parakeet_test::Geometry timed = g;  // the case below keeps F32 matrices for the export
  timed.matrix_type = o.type;
  const std::string model_path = parakeet_test::write_model("peer_parakeet_" + tag + ".gguf", timed, 5);
  vocrin_model* model = conformer_peer::load(model_path);
  if (model == nullptr) return 1;
  auto* pm = static_cast<vocrin::parakeet::ParakeetModel*>(model);
  const std::vector<float> pcm = parakeet_test::chirp(o.seconds * 16000);
  std::vector<float> feats;
  int32_t n_mels = 0, n_frames = 0;
  pm->mel->compute(pcm.data(), int64_t(pcm.size()), feats, &n_mels, &n_frames, 0);

  const std::string case_path = parakeet_test::write_model("peer_parakeet_case_" + tag + ".gguf", g, 5, {},
                                                           [&](vocrin_kit::ModelWriter& w) {
                                                             w.add_values("in.mel", {n_frames, n_mels}, feats);
                                                           });
  conformer_peer::Encoder e;
  e.onnx = conformer_peer::export_onnx(case_path, "/usr/bin/python3 " TIVOK_SOURCE_DIR
                                                  "/tests/vocrin/kit/export_parakeet_onnx.py '" +
                                                      case_path + "' DIR --encoder-only");
  if (e.onnx.empty()) return 1;
  const std::filesystem::path dir = e.onnx;
  e.onnx /= "encoder-model.onnx";
  e.output = "outputs";
  // ONNX Runtime's [1, d, T] against the library's T rows of d.
  e.worst = [d = size_t(g.d)](const std::vector<float>& ort_out, vocrin_session* vs) {
    const auto* s = static_cast<vocrin::parakeet::ParakeetSession*>(vs);
    const size_t T = s->encoder_out.size() / d;
    double worst = ort_out.size() == d * T ? 0.0 : INFINITY;
    for (size_t i = 0; i < T && ort_out.size() == d * T; ++i)
      for (size_t k = 0; k < d; ++k) worst = std::max(worst, double(std::abs(ort_out[k * T + i] - s->encoder_out[i * d + k])));
    return worst;
  };
  std::printf("layers %d, audio %d s, %d feature frames\n", o.layers, o.seconds, n_frames);
  const int rc = conformer_peer::time_against_ort(model, pcm, feats, n_mels, n_frames, e, o);
  std::filesystem::remove_all(dir);
  std::filesystem::remove(model_path);
  vocrin_model_free(model);
  return rc;
}
