// The binding against the real ONNX Runtime library and the real Silero voice-activity model.
#include "ort/ort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr int kRate = 16000;
// At 16 kHz a frame of 512 samples lasts 32 ms.
constexpr int kFrame = 512;

// A vowel-like signal: a glottal pulse train with slight pitch movement through three formant
// resonators, in syllables of about a quarter second.
std::vector<float> voiced_signal(double seconds) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  std::vector<float> out(n);
  // The fixed seed repeats the same noise on every run, so the probabilities compared below do not
  // vary by chance.
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 1.0);
  // A two-pole filter that rings at freq and fades faster the larger bw is. Each instance keeps
  // its last two outputs, so one must not be shared between formants.
  struct Resonator {
    double b1, b2, a0, y1 = 0, y2 = 0;
    Resonator(double freq, double bw) {
      // The pole radius stays below 1 for any positive bandwidth, which keeps the filter stable:
      // 90 Hz gives about 0.982.
      double r = std::exp(-M_PI * bw / kRate);
      b1 = 2 * r * std::cos(2 * M_PI * freq / kRate);
      b2 = -r * r;
      // This scales the filter so that a constant input comes out unchanged once it has settled.
      a0 = 1 - b1 - b2;
    }
    double step(double x) {
      double y = a0 * x + b1 * y1 + b2 * y2;
      // The older output has to be saved before y1 is overwritten, or both would hold the newest
      // value.
      y2 = y1;
      y1 = y;
      return y;
    }
  };
  Resonator f1(730, 90), f2(1090, 110), f3(2440, 170);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / kRate;
    double f0 = 120 + 15 * std::sin(2 * M_PI * 3 * t);
    // The phase counts pitch periods. At 120 Hz it grows by 0.0075 a sample, so a pulse comes
    // about every 133 samples.
    phase += f0 / kRate;
    double pulse = 0;
    if (phase >= 1) {
      // Taking off 1 instead of resetting to 0 keeps the fraction, so the pulse spacing follows
      // the pitch without drifting.
      phase -= 1;
      pulse = 1;
    }
    double excitation = pulse + 0.02 * noise(rng);
    double y = f1.step(excitation) + 0.6 * f2.step(excitation) + 0.3 * f3.step(excitation);
    // The envelope swings between 0 and 1 four times a second and starts at 0, which makes the
    // quarter-second syllables.
    double envelope = 0.5 - 0.5 * std::cos(2 * M_PI * 4 * t);
    out[i] = static_cast<float>(y * envelope);
  }
  float peak = 0;
  for (float v : out) peak = std::max(peak, std::fabs(v));
  // Scaled to a peak of 0.6; the signal must have at least one sample that is not zero.
  for (float& v : out) v = v / peak * 0.6f;
  return out;
}

// Mean speech probability over the frames of `audio`, carrying the model's state between calls.
std::vector<float> speech_probabilities(const ort::Session& s, const std::vector<float>& audio) {
  // Zero states mean a new recording, so the voiced and the silent run do not influence each
  // other.
  std::vector<float> h(2 * 64, 0.0f), c(2 * 64, 0.0f);
  const std::vector<int64_t> frame_shape = {1, kFrame}, state_shape = {2, 1, 64};
  const std::vector<int64_t> sr = {kRate};
  // An empty shape is a scalar, which still holds one value. The rate never changes, so one tensor
  // serves all frames.
  auto sr_value = ort::Value::tensor_i64({}, sr).value();
  // One entry per frame; averaging is left to mean().
  std::vector<float> probs;
  // Only whole frames are scored: 32000 samples give 62 frames, and the last 256 samples are
  // dropped.
  for (size_t off = 0; off + kFrame <= audio.size(); off += kFrame) {
    auto input = ort::Value::tensor_f32(frame_shape, std::span(audio).subspan(off, kFrame)).value();
    auto hv = ort::Value::tensor_f32(state_shape, h).value();
    auto cv = ort::Value::tensor_f32(state_shape, c).value();
    // The order must match the input names passed to run, as values and names are paired by
    // position.
    const ort::Value* inputs[] = {&input, &sr_value, &hv, &cv};
    auto outs = s.run({"input", "sr", "h", "c"}, inputs, {"output", "hn", "cn"});
    EXPECT_TRUE(outs.ok()) << (outs.ok() ? "" : outs.error());
    if (!outs) return probs;
    probs.push_back((*outs)[0].to_f32().value().at(0));
    // The new states replace the old ones for the next frame, so each probability also depends on
    // the frames before it.
    h = (*outs)[1].to_f32().value();
    c = (*outs)[2].to_f32().value();
  }
  return probs;
}

// An empty vector gives NaN, which fails every comparison the test makes with it.
float mean(const std::vector<float>& v) { return std::accumulate(v.begin(), v.end(), 0.0f) / v.size(); }

TEST(Ort, LoadsVersion124) {
  auto v = ort::version();
  ASSERT_TRUE(v.ok()) << v.error();
  // Searching back from position 0 matches only a prefix, so any patch release of 1.24 passes.
  EXPECT_EQ(v->rfind("1.24.", 0), 0u) << *v;
  auto providers = ort::available_providers();
  ASSERT_TRUE(providers.ok()) << providers.error();
  EXPECT_NE(std::find(providers->begin(), providers->end(), "CPUExecutionProvider"), providers->end());
}

TEST(Ort, SileroModelSeparatesVoiceFromSilence) {
  ort::SessionOptions opts;
  opts.intra_op_threads = 1;
  opts.inter_op_threads = 1;
  auto s = ort::Session::open(TIVOK_VAD_MODEL, opts);
  ASSERT_TRUE(s.ok()) << s.error();
  // These names and their order are what speech_probabilities relies on; index 2 below is
  // therefore h.
  EXPECT_EQ(s->input_names(), (std::vector<std::string>{"input", "sr", "h", "c"}));
  EXPECT_EQ(s->output_names(), (std::vector<std::string>{"output", "hn", "cn"}));
  auto h_info = s->input_info(2);
  ASSERT_TRUE(h_info.ok()) << h_info.error();
  EXPECT_EQ(h_info->type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_EQ(h_info->shape.size(), 3u);

  auto voiced = speech_probabilities(*s, voiced_signal(2.0));
  auto silent = speech_probabilities(*s, std::vector<float>(2 * kRate, 0.0f));
  ASSERT_EQ(voiced.size(), silent.size());
  EXPECT_LT(mean(silent), 0.1f);
  EXPECT_GT(mean(voiced), 0.4f);
  EXPECT_GT(mean(voiced), mean(silent) + 0.3f);
}

TEST(Ort, ErrorsComeBackAsText) {
  auto missing = ort::Session::open("/nonexistent/model.onnx");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("/nonexistent/model.onnx"), std::string::npos) << missing.error();

  const std::vector<uint8_t> garbage(64, 0xAB);
  auto bad = ort::Session::from_memory(garbage);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("ONNX Runtime"), std::string::npos) << bad.error();

  // The shape asks for four values and three are given.
  EXPECT_FALSE(ort::Value::tensor_f32(std::vector<int64_t>{2, 2}, std::vector<float>{1, 2, 3}).ok());

  auto wrong_lib = ort::load_library("/nonexistent/libonnxruntime.so.1");
  ASSERT_FALSE(wrong_lib.ok());
  EXPECT_NE(wrong_lib.error().find("cannot load ONNX Runtime"), std::string::npos);
}

TEST(Ort, ZeroTensorsAreWrittenInPlace) {
  const std::vector<int64_t> shape = {3, 1, 4096};
  { auto used = ort::Value::tensor_f32(shape, std::vector<float>(3 * 4096, 7.0f)).value(); }
  // The tensor of sevens has just been released, so its memory may be handed out again. Zeros must
  // really be written, not assumed.
  auto zeros = ort::Value::zeros_f32(shape);
  ASSERT_TRUE(zeros.ok()) << zeros.error();
  EXPECT_EQ(zeros->info()->shape, shape);
  EXPECT_EQ(zeros->to_f32().value(), std::vector<float>(3 * 4096, 0.0f));
  // A shape without axes has one element, because the product of no dimensions is 1.
  EXPECT_EQ(ort::Value::zeros_f32(std::vector<int64_t>{}).value().to_f32().value(), std::vector<float>{0.0f});
  EXPECT_FALSE(ort::Value::zeros_f32(std::vector<int64_t>{2, -1}).ok());
}

TEST(Ort, RunRejectsWrongInputs) {
  auto s = ort::Session::open(TIVOK_VAD_MODEL);
  ASSERT_TRUE(s.ok()) << s.error();
  // The tensor itself has a valid shape, but the name it is passed under is not an input of the
  // model.
  auto input = ort::Value::tensor_f32(std::vector<int64_t>{1, kFrame}, std::vector<float>(kFrame, 0.0f)).value();
  const ort::Value* inputs[] = {&input};
  auto r = s->run({"no_such_input"}, inputs, {"output"});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
