/*
 * Runs the model once per frame and turns its probability into a yes or no. The two state vectors
 * go in with the samples and are replaced by the ones the model returns, so each result depends on
 * the frames before it. All three ways of asking advance that state: push_frame calls is_voice,
 * which calls probability. Feed each frame once, in order, and call reset between unrelated
 * recordings.
 */
#include "audio_toolkit/vad/silero_vad.h"

namespace tivok {

fw::Result<std::unique_ptr<SileroVad>> SileroVad::create(const std::string& model_path) {
  ort::SessionOptions options;
  options.intra_op_threads = 1;
  options.inter_op_threads = 1;
  options.optimization = ORT_ENABLE_ALL;
  auto s = ort::Session::open(model_path, options);
  if (!s.ok()) return fw::err("Failed to create VAD: {}", s.error());
  return std::unique_ptr<SileroVad>(new SileroVad(std::move(*s)));
}

fw::Result<float> SileroVad::probability(std::span<const float> frame) {
  if (frame.size() != kFrameSize) return fw::err("expected {} samples, got {}", kFrameSize, frame.size());
  static const std::vector<int64_t> frame_shape = {1, static_cast<int64_t>(kFrameSize)};
  static const std::vector<int64_t> state_shape = {2, 1, 64};
  static const std::vector<int64_t> rate_shape = {1};
  static const std::vector<int64_t> rate = {16000};
  // The lambda collects the early error returns, so that one place below can put the common prefix
  // on them.
  auto run = [&]() -> fw::Result<float> {
    FW_TRY_ASSIGN(auto input, ort::Value::tensor_f32(frame_shape, frame));
    FW_TRY_ASSIGN(auto sr, ort::Value::tensor_i64(rate_shape, rate));
    FW_TRY_ASSIGN(auto h, ort::Value::tensor_f32(state_shape, h_));
    FW_TRY_ASSIGN(auto c, ort::Value::tensor_f32(state_shape, c_));
    // Must stay in the same order as the input names passed to run.
    const ort::Value* inputs[] = {&input, &sr, &h, &c};
    FW_TRY_ASSIGN(auto outs, session_.run({"input", "sr", "h", "c"}, inputs, {"output", "hn", "cn"}));
    FW_TRY_ASSIGN(auto p, outs[0].to_f32());
    FW_TRY_ASSIGN(auto hn, outs[1].to_f32());
    FW_TRY_ASSIGN(auto cn, outs[2].to_f32());
    // Checked before the state is replaced, so a failed run leaves the old state whole. Each
    // vector must keep 2 * 1 * 64 = 128 values to fit state_shape next time.
    if (p.empty() || hn.size() != h_.size() || cn.size() != c_.size()) return fw::err("unexpected output shapes");
    h_ = std::move(hn);
    c_ = std::move(cn);
    return p[0];
  };
  auto r = run();
  if (!r.ok()) return fw::err("Silero VAD error: {}", r.error());
  return r;
}

fw::Result<bool> SileroVad::is_voice(std::span<const float> frame) {
  FW_TRY_ASSIGN(float p, probability(frame));
  // Strictly greater: a probability equal to the threshold is not speech.
  return p > kThreshold;
}

fw::Result<VoiceActivityDetector::Run> SileroVad::push_frame(std::span<const float> frame) {
  FW_TRY_ASSIGN(bool voiced, is_voice(frame));
  // The run is a view of the caller's own samples, not a copy.
  if (voiced) return Run(frame);
  return Run(std::nullopt);
}

void SileroVad::reset() {
  std::fill(h_.begin(), h_.end(), 0.0f);
  std::fill(c_.begin(), c_.end(), 0.0f);
}

}  // namespace tivok
