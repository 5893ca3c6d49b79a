// The 16-band level meter.
#include <gtest/gtest.h>

#include <cmath>

#include "audio_toolkit/audio/visualizer.h"

namespace tivok {
namespace {

TEST(AudioVisualiserTest, TransformSizeFollowsTheRate) {
  EXPECT_EQ(AudioVisualiser(16000).fft_size(), 512u);
  EXPECT_EQ(AudioVisualiser(44100).fft_size(), 1024u);
  EXPECT_EQ(AudioVisualiser(48000).fft_size(), 2048u);
  EXPECT_EQ(AudioVisualiser(8000).fft_size(), 256u);
}

TEST(AudioVisualiserTest, BandEdgesAt48kHz) {
  AudioVisualiser v(48000);
  const auto& b = v.bands();
  EXPECT_EQ(b[0].first, 17u);  // 400 Hz * 2048 / 48000
  EXPECT_EQ(b[15].second, 170u);
  for (const auto& [start, end] : b) EXPECT_GE(end, start + 1);
  EXPECT_EQ(b[0].second, b[0].first + 1);  // narrower than a bin, still one bin
}

TEST(AudioVisualiserTest, LevelsComeOncePerTransformAndSilenceIsTheFloor) {
  AudioVisualiser v(16000);
  std::vector<float> half(256, 0.0f);
  EXPECT_FALSE(v.feed(half).has_value());
  auto levels = v.feed(half);
  ASSERT_TRUE(levels.has_value());
  ASSERT_EQ(levels->size(), 16u);
  for (float x : *levels) EXPECT_EQ(x, 0.0f);
  // The excess of a long block is discarded: the next feed starts afresh.
  EXPECT_TRUE(v.feed(std::vector<float>(700, 0.0f)).has_value());
  EXPECT_FALSE(v.feed(half).has_value());
  v.reset();
  EXPECT_FALSE(v.feed(half).has_value());
}

TEST(AudioVisualiserTest, ASineLightsItsBand) {
  AudioVisualiser v(48000);
  std::vector<float> s(2048);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(std::sin(2 * M_PI * 1000 * i / 48000.0));
  auto levels = v.feed(s).value();
  const double bin = 1000.0 * 2048 / 48000;  // 42.7
  size_t band = 0;
  for (size_t i = 0; i < 16; ++i)
    if (v.bands()[i].first <= bin && bin < v.bands()[i].second) band = i;
  EXPECT_GT(levels[band], 0.7f);  // full level, less the smoothing with quieter neighbours
  EXPECT_GT(levels[band + 1], 0.1f);  // the smoothing reaches the neighbours
  EXPECT_LT(levels[15], 0.3f);
  for (float x : levels) {
    EXPECT_GE(x, 0.0f);
    EXPECT_LE(x, 1.0f);
  }
}

}  // namespace
}  // namespace tivok
