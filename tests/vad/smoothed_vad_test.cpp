// Onset, hangover and prefill smoothing, over a scripted back end, and the lightweight detector.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "audio_toolkit/vad/create_vad.h"
#include "audio_toolkit/vad/lightweight_vad.h"
#include "audio_toolkit/vad/smoothed_vad.h"

namespace tivok {
namespace {

// Says "voice" for frames whose first sample is positive; fails on a NaN.
class Scripted : public VoiceActivityDetector {
 public:
  fw::Result<Run> push_frame(std::span<const float> f) override {
    FW_TRY_ASSIGN(bool v, is_voice(f));
    return v ? Run(f) : Run(std::nullopt);
  }
  size_t frame_size() const override { return 480; }
  fw::Result<bool> is_voice(std::span<const float> f) override {
    if (std::isnan(f[0])) return fw::err("bad frame");
    return f[0] > 0;
  }
  void reset() override { ++resets; }
  int resets = 0;
};

// Frame i carries ±(i + 1) so delivered frames can be told apart.
std::vector<float> frame(size_t i, bool voiced) { return std::vector<float>(480, voiced ? i + 1.0f : -(i + 1.0f)); }

struct Feeder {
  std::unique_ptr<SmoothedVad> vad = SmoothedVad::around(std::make_unique<Scripted>());
  size_t next = 0;
  // Pushes frames by pattern ('v' voiced, '.' not); returns the ids delivered, in order.
  std::vector<size_t> push(const std::string& pattern) {
    std::vector<size_t> ids;
    for (char ch : pattern) {
      auto f = frame(next++, ch == 'v');
      auto r = vad->push_frame(f);
      EXPECT_TRUE(r.ok());
      if (r.ok() && *r) {
        EXPECT_EQ((*r)->size() % 480, 0u);
        for (size_t off = 0; off < (*r)->size(); off += 480) ids.push_back(static_cast<size_t>(std::fabs((**r)[off])) - 1);
      }
    }
    return ids;
  }
};

std::vector<size_t> range(size_t a, size_t b) {
  std::vector<size_t> v;
  for (size_t i = a; i < b; ++i) v.push_back(i);
  return v;
}

TEST(SmoothedVadTest, CountsForEachBackend) {
  auto s = SmoothedVad::around(std::make_unique<Scripted>());
  EXPECT_EQ(s->prefill_frames(), 15u);
  EXPECT_EQ(s->hangover_frames(), 15u);
  EXPECT_EQ(s->onset_frames(), 2u);
  auto l = SmoothedVad::around(std::make_unique<LightweightVad>());
  EXPECT_EQ(l->prefill_frames(), 29u);
  EXPECT_EQ(l->onset_frames(), 4u);
  EXPECT_EQ(frames_for(26400, 480), 55u);
  EXPECT_EQ(frames_for(26400, 256), 104u);
}

TEST(SmoothedVadTest, OnsetDeliversTheWindowAndHangoverEndsSpeech) {
  Feeder r;
  EXPECT_TRUE(r.push("....................v.").empty());  // a lone voiced frame starts nothing
  // The second of two voiced frames delivers the window: 15 earlier frames and itself.
  EXPECT_EQ(r.push("vv"), range(8, 24));
  // Fifteen hangover frames are delivered; the sixteenth unvoiced frame ends speech.
  EXPECT_EQ(r.push("..............."), range(24, 39));
  EXPECT_TRUE(r.push(".").empty());
  auto t = r.vad->tail_state().value();
  EXPECT_FALSE(t.in_speech);
  EXPECT_EQ(t.withheld_frames, 1u);
}

TEST(SmoothedVadTest, VoiceDuringHangoverRestartsIt) {
  Feeder r;
  r.push("vv.....");
  EXPECT_EQ(r.push("v").size(), 1u);
  EXPECT_EQ(r.push("...............").size(), 15u);
  EXPECT_TRUE(r.push(".").empty());
}

TEST(SmoothedVadTest, NewOnsetSoonAfterSpeechDoesNotRepeatDeliveredAudio) {
  Feeder r;
  auto first = r.push("vv");
  auto hang = r.push("...............");  // frames 2..16 delivered
  EXPECT_TRUE(r.push("...").empty());     // 17 ends speech; 18, 19 withheld
  auto second = r.push("vv");             // 20, 21
  EXPECT_EQ(second, (std::vector<size_t>{17, 18, 19, 20, 21}));
  // Over the whole run every frame comes out at most once, in order.
  std::vector<size_t> all = first;
  all.insert(all.end(), hang.begin(), hang.end());
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(SmoothedVadTest, IsVoiceAdvancesLikePushAndErrorsPassThrough) {
  auto s = SmoothedVad::around(std::make_unique<Scripted>());
  EXPECT_FALSE(s->is_voice(frame(0, true)).value());
  EXPECT_TRUE(s->is_voice(frame(1, true)).value());
  std::vector<float> bad(480, NAN);
  EXPECT_FALSE(s->push_frame(bad).ok());
  auto t = s->tail_state().value();
  EXPECT_TRUE(t.in_speech);
  EXPECT_EQ(t.hangover_counter, 15u);  // unchanged by the failed frame
  EXPECT_EQ(t.withheld_frames, 1u);    // which stays in the window
  s->set_hangover_frames(55);
  s->reset();
  EXPECT_EQ(s->hangover_frames(), 55u);
  t = s->tail_state().value();
  EXPECT_FALSE(t.in_speech);
  EXPECT_EQ(t.withheld_frames, 0u);
}

TEST(LightweightVadTest, TellsToneBurstsFromQuietNoiseAndChecksInput) {
  LightweightVad v;
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.001f);
  std::vector<float> f(256);
  int voiced_in_noise = 0, voiced_in_tone = 0;
  for (int i = 0; i < 100; ++i) {
    for (auto& x : f) x = noise(rng);
    voiced_in_noise += v.is_voice(f).value();
  }
  for (int i = 0; i < 30; ++i) {
    for (size_t k = 0; k < f.size(); ++k) f[k] = 0.3f * std::sin(2 * M_PI * 220 * (i * 256 + k) / 16000.0) + noise(rng);
    voiced_in_tone += v.is_voice(f).value();
  }
  EXPECT_EQ(voiced_in_noise, 0);
  EXPECT_GE(voiced_in_tone, 28);

  EXPECT_EQ(v.is_voice(std::vector<float>(255)).error(), "expected 256 samples, got 255");
  std::vector<float> inf(256, 0.0f);
  inf[3] = INFINITY;
  EXPECT_NE(v.is_voice(inf).error().find("non-finite"), std::string::npos);
  // Samples beyond full scale are judged (and returned) clamped.
  std::vector<float> loud(256, 3.0f);
  for (size_t k = 0; k < loud.size(); k += 2) loud[k] = -3.0f;
  auto run = v.push_frame(loud).value();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ((*run)[0], -1.0f);
  EXPECT_EQ((*run)[1], 1.0f);
}

TEST(CreateVadTest, ErrorsNameWhatFailed) {
  auto missing = create_vad(VadBackend::Silero, "/nonexistent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Failed to create SileroVad: Failed to create VAD: ", 0), 0u) << missing.error();
  EXPECT_EQ(create_vad(VadBackend::Silero, "").error().rfind("Failed to resolve VAD path: ", 0), 0u);
  auto light = create_vad(VadBackend::Earshot, "");
  ASSERT_TRUE(light.ok());
  EXPECT_EQ(light->frame_size, 256u);
}

}  // namespace
}  // namespace tivok
