// The Canary encoder against ONNX Runtime on the same network, side by side in one run: a model of
// Canary 180M Flash's encoder widths (17 conformer layers 512 wide, 8 heads, feed-forward 2048,
// kernel 9, subsampling 8 with 256 channels, 128 mels) with random weights, as a GGUF file for the
// library and exported from the torch reference (tests/vocrin/kit/ref_canary.py) with
// torch.onnx.export for ONNX Runtime. Both take the library's features of the same audio; the
// times alternate, run by run. The library's decoder runs one step (a session context of the
// prompt and one token) and is not timed.
//
//   canary_peer_bench [--layers 17] [--seconds 30] [--threads 1,2,4] [--reps 3]
//
// Pin the run with taskset -c; figures on a shared machine are noisy.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "canary/tiny_canary.h"
#include "session/run_output.h"
#include "session/session.h"
#include "support/process.h"

namespace {

std::vector<int> ints(const std::string& s) {
  std::vector<int> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::atoi(item.c_str()));
  return out;
}

double now_ms() { return double(ggml_time_us()) / 1000.0; }

}  // namespace

int main(int argc, char** argv) {
  int layers = 17, seconds = 30, reps = 3;
  std::vector<int> threads = {1, 2, 4};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--layers") layers = std::atoi(v.c_str());
    else if (a == "--seconds") seconds = std::atoi(v.c_str());
    else if (a == "--threads") threads = ints(v);
    else if (a == "--reps") reps = std::atoi(v.c_str());
  }
  ggml_time_init();
  canary_test::Geometry g;
  g.d = 512, g.heads = 8, g.enc_layers = layers, g.enc_ffn = 2048, g.kernel = 9, g.channels = 256;
  g.D = 1024, g.dec_heads = 16, g.dec_layers = 1, g.dec_ffn = 1024, g.max_pos = 1024;
  g.pos_emb_max_len = 5000;
  g.projection = true;
  const std::string tag = std::to_string(getpid());
  const std::string model_path = canary_test::write_model("peer_canary_" + tag + ".gguf", g, 5);
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model* model = nullptr;
  if (model_path.empty() || vocrin_model_load_file(model_path.c_str(), &lp, &model) != VOCRIN_STATUS_OK) return 1;
  auto* cm = static_cast<vocrin::canary::CanaryModel*>(model);
  const std::vector<float> pcm = canary_test::chirp(seconds * 16000);
  std::vector<float> feats;
  int32_t n_mels = 0, n_frames = 0;
  cm->mel_frontend->compute(pcm.data(), int64_t(pcm.size()), feats, &n_mels, &n_frames, 0);

  const std::string case_path = canary_test::write_model("peer_canary_case_" + tag + ".gguf", g, 5,
                                                         [&](vocrin_kit::ModelWriter& w) {
                                                           w.add_values("in.mel", {n_frames, n_mels}, feats);
                                                         });
  const std::filesystem::path dir = std::filesystem::path(case_path).parent_path() / ("peer_onnx_" + tag);
  std::filesystem::create_directories(dir);
  const auto r = tivok::test::run_command("/usr/bin/python3 " TIVOK_SOURCE_DIR
                                          "/tests/vocrin/kit/export_aed_onnx.py canary-encoder '" +
                                          case_path + "' '" + dir.string() + "' 2>&1");
  std::filesystem::remove(case_path);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "export failed:\n%s\n", r.output.c_str());
    return 1;
  }
  std::printf("layers %d, audio %d s, %d feature frames\n", layers, seconds, n_frames);
  const std::vector<int64_t> shape = {1, n_mels, n_frames};
  const std::vector<int64_t> len = {n_frames};
  for (int t : threads) {
    auto session = asr_onnx::session::create_session(dir / "encoder-model.onnx", unsigned(t));
    if (!session) {
      std::fprintf(stderr, "onnx session: %s\n", session.error().c_str());
      return 1;
    }
    vocrin_session_params sp;
    vocrin_session_params_init(&sp);
    sp.n_threads = t;
    sp.n_ctx = 5 + 1;  // the prompt and one token: the decoder does not weigh in
    vocrin_session* vs = nullptr;
    vocrin_session_init(model, &sp, &vs);
    std::vector<double> ours, theirs;
    std::vector<float> ort_out;
    for (int rep = 0; rep < reps; ++rep) {
      vocrin_run(vs, pcm.data(), int32_t(pcm.size()), nullptr);
      vocrin_timings tm;
      vocrin_timings_init(&tm);
      vocrin_get_timings(vs, &tm);
      ours.push_back(tm.t2_ms);
      auto x = ort::Value::tensor_f32(shape, feats);
      auto l = ort::Value::tensor_i64(std::vector<int64_t>{1}, len);
      const double t0 = now_ms();
      const ort::Value* inputs[] = {&*x, &*l};
      auto outs = asr_onnx::session::run_declared(*session, {"audio_signal", "length"}, {inputs[0], inputs[1]},
                                                  {"encoder_embeddings"});
      theirs.push_back(now_ms() - t0);
      if (!outs) {
        std::fprintf(stderr, "onnx run failed\n");
        return 1;
      }
      ort_out = *(*outs)[0].to_f32();
    }
    // The two outputs agree: ONNX Runtime's [1, T, D] against the library's D x T (frame by frame).
    const auto* s = static_cast<vocrin::canary::CanarySession*>(vs);
    const size_t n = s->encoder_out.size();
    double worst = ort_out.size() == n ? 0.0 : INFINITY;
    for (size_t i = 0; i < n && ort_out.size() == n; ++i)
      worst = std::max(worst, double(std::abs(ort_out[i] - s->encoder_out[i])));
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    std::printf("threads %d  vocrin encoder best %.1f ms  onnxruntime best %.1f ms  speed-up %.2fx  max |diff| %.2e\n", t,
                ours[0], theirs[0], theirs[0] / ours[0], worst);
    std::fflush(stdout);
    vocrin_session_free(vs);
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove(model_path);
  vocrin_model_free(model);
  return 0;
}
