// A whole Parakeet run (features, encoder and greedy transducer decoding) against the application's
// ONNX Parakeet pipeline (asr_onnx/parakeet: preprocessor, encoder and the decoder-joint stepped
// once per symbol) on the same network, side by side in one run: a model of TDT 0.6B's widths
// (1024 wide, 8 heads, feed-forward 4096, kernel 9, 256 subsampling channels, 128 mels; a
// predictor of two 640-wide layers and a 640-wide joint over 1025 pieces) with random weights and
// an RNN-T head, as a GGUF file for the library and exported from the torch reference
// (tests/vocrin/kit/export_parakeet_onnx.py) to the pipeline's graph names. The pipeline puts
// 0.25 s of silence before the audio; the library gets the same silence, and the blank's
// embedding row is zero, so both decode the same tokens (the texts are compared). The blank's
// joint bias is raised so that about one symbol comes every other frame, as with speech.
//
//   parakeet_run_peer_bench [--layers 2] [--seconds 30] [--threads 1,2,4] [--reps 3] [--type f32|f16|q8_0]
//
// TIVOK_BENCH_ONE_FRAME=1 steps the pipeline's decoder-joint one frame a call, as for a graph of
// one frame (the exported graph takes runs of frames), for a before/after pair.
//
// Prints, per thread count, the best and the median whole run of each and the ratio of the
// medians. --type writes the library's matrices in that type (ONNX Runtime keeps the F32 values
// they were rounded from). Pin the run with taskset -c; figures on a shared machine are noisy.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "conformer_peer.h"
#include "parakeet/parakeet.h"
#include "parakeet/tiny_parakeet.h"
#include "parakeet_stream_geometry.h"

int main(int argc, char** argv) {
  const conformer_peer::Options o = conformer_peer::parse(argc, argv, 2);
  ggml_time_init();
  parakeet_test::Geometry g = parakeet_bench::offline_widths(o.layers);
  g.head = parakeet_test::ParakeetHeadKind::rnnt;
  g.blank_bias = 22.0f;  // random weights emit ten symbols a frame; this leaves about one every other frame
  tivok::test::TinyModel blank_row;
  blank_row.values["pred.embed.weight"] = [](const auto& t, std::vector<float> v) {
    std::fill(v.end() - t.ne[0], v.end(), 0.0f);  // the blank's row
    return v;
  };
  const std::vector<float> speech = parakeet_test::chirp(o.seconds * 16000);
  std::vector<float> pcm(4000, 0.0f);  // the pipeline's lead-in
  pcm.insert(pcm.end(), speech.begin(), speech.end());

  const std::string tag = conformer_peer::tag();
  parakeet_test::Geometry timed = g;  // the case below keeps F32 matrices for the export
  timed.matrix_type = o.type;
  const std::string model_path = parakeet_test::write_model("peer_run_parakeet_" + tag + ".gguf", timed, 5, blank_row);
  vocrin_model* model = conformer_peer::load(model_path);
  if (model == nullptr) return 1;
  const auto* pm = static_cast<const vocrin::parakeet::ParakeetModel*>(model);
  std::vector<float> window(pm->mel->window().begin(), pm->mel->window().end());
  const std::string case_path = parakeet_test::write_model(
      "peer_run_parakeet_case_" + tag + ".gguf", g, 5, blank_row, [&](vocrin_kit::ModelWriter& w) {
        w.set_str("kit.block", "parakeet.export");
        w.set_u32("kit.n_samples", uint32_t(pcm.size()));
        w.add_values("in.window", {int64_t(window.size())}, window);
        w.add_values("in.filterbank", {pm->mel->n_bins(), g.mels}, pm->mel->filterbank());
      });
  const std::filesystem::path dir = conformer_peer::export_onnx(
      case_path, "/usr/bin/python3 " TIVOK_SOURCE_DIR "/tests/vocrin/kit/export_parakeet_onnx.py '" + case_path + "' DIR");
  std::filesystem::remove(case_path);
  if (dir.empty()) return 1;
  std::printf("layers %d, audio %d s\n", o.layers, o.seconds);
  int rc = 0;
  for (int t : o.threads) {
    auto onnx = asr_onnx::parakeet::load_on_threads(dir, unsigned(t));
    if (!onnx) {
      std::fprintf(stderr, "onnx model: %s\n", onnx.error().message.c_str());
      rc = 1;
      break;
    }
    if (const char* one = std::getenv("TIVOK_BENCH_ONE_FRAME"); one && std::string(one) == "1")
      onnx->joint_takes_frame_runs = false;
    vocrin_session_params sp;
    vocrin_session_params_init(&sp);
    sp.n_threads = t;
    vocrin_session* vs = nullptr;
    if (vocrin_session_init(model, &sp, &vs) != VOCRIN_STATUS_OK) {
      rc = 1;
      break;
    }
    std::vector<double> ours, theirs;
    std::string our_text, their_text;
    for (int rep = 0; rep < o.reps && rc == 0; ++rep) {
      double t0 = conformer_peer::now_ms();
      if (vocrin_run(vs, pcm.data(), int32_t(pcm.size()), nullptr) != VOCRIN_STATUS_OK) rc = 1;
      ours.push_back(conformer_peer::now_ms() - t0);
      our_text = vocrin_full_text(vs);
      t0 = conformer_peer::now_ms();
      auto result = asr_onnx::parakeet::transcribe_samples(*onnx, speech);
      theirs.push_back(conformer_peer::now_ms() - t0);
      if (!result) {
        std::fprintf(stderr, "onnx run: %s\n", result.error().message.c_str());
        rc = 1;
      } else {
        their_text = result->text;
      }
    }
    vocrin_session_free(vs);
    if (rc != 0) break;
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    const double our_median = ours[ours.size() / 2], their_median = theirs[theirs.size() / 2];
    std::printf("threads %d  vocrin run best %.1f median %.1f ms  onnxruntime run best %.1f median %.1f ms  "
                "speed-up %.2fx (medians)  text %s (%zu bytes)\n",
                t, ours.front(), our_median, theirs.front(), their_median, their_median / our_median,
                our_text == their_text ? "equal" : "DIFFERS", our_text.size());
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove(model_path);
  vocrin_model_free(model);
  return rc;
}
