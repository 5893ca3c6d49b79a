// Resampling to 16 kHz and framing.
#include <gtest/gtest.h>

#include <cmath>

#include "audio_toolkit/audio/resampler.h"

namespace tivok {
namespace {

std::vector<float> sine(uint32_t rate, double freq, size_t n, double amp = 0.5) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2 * M_PI * freq * i / rate));
  return v;
}

// Pushes in uneven blocks, flushes, and returns the frames joined.
std::vector<float> run(FrameResampler& r, const std::vector<float>& in, size_t* frames = nullptr) {
  std::vector<float> out;
  size_t count = 0;
  auto on_frame = [&](std::span<const float> f) {
    EXPECT_EQ(f.size(), r.frame_size());
    out.insert(out.end(), f.begin(), f.end());
    ++count;
  };
  size_t pos = 0, step = 100;
  while (pos < in.size()) {
    size_t n = std::min(step, in.size() - pos);
    r.push(std::span(in).subspan(pos, n), on_frame);
    pos += n;
    step = step * 7 % 2400 + 1;
  }
  r.flush(on_frame);
  if (frames) *frames = count;
  return out;
}

TEST(FrameResamplerTest, At16kHzFramesAreCutDirectlyAndTheLastIsPadded) {
  auto r = FrameResampler::create(16000, 480).value();
  std::vector<float> in(1000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i + 1);
  size_t frames = 0;
  auto out = run(r, in, &frames);
  EXPECT_EQ(frames, 3u);
  ASSERT_EQ(out.size(), 1440u);
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
  EXPECT_EQ(out[1000], 0.0f);
  EXPECT_EQ(out.back(), 0.0f);

  r.reset();
  size_t none = 0;
  r.flush([&](std::span<const float>) { ++none; });
  EXPECT_EQ(none, 0u);
}

TEST(FrameResamplerTest, DeviceRatesComeOutAt16kHzAlignedWithTheInput) {
  for (uint32_t rate : {48000u, 44100u, 22050u, 8000u}) {
    SCOPED_TRACE(rate);
    auto r = FrameResampler::create(rate, 512).value();
    const size_t n = rate;  // one second of a 1 kHz tone
    auto out = run(r, sine(rate, 1000, n));
    // All of the input comes out (about 16000 samples), rounded up to whole frames.
    EXPECT_GE(out.size(), 16000u - 2);
    EXPECT_LT(out.size(), 16000u + 512);
    // No leading delay: the output is the same tone sampled at 16 kHz.
    auto want = sine(16000, 1000, 16000);
    double err = 0;
    for (size_t i = 1000; i < 15000; ++i) err = std::max(err, std::fabs(double(out[i]) - want[i]));
    EXPECT_LT(err, 0.01);
    // Reset clears what the resampler carried: a second run gives the same samples.
    r.reset();
    auto again = run(r, sine(rate, 1000, n));
    ASSERT_EQ(again.size(), out.size());
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(again[i], out[i], 1e-6) << i;
  }
}

TEST(FrameResamplerTest, RemovesContentAbove8kHz) {
  auto r = FrameResampler::create(48000, 480).value();
  auto out = run(r, sine(48000, 12000, 48000));  // would alias to 4 kHz
  double energy = 0;
  for (size_t i = 1000; i < 15000; ++i) energy += double(out[i]) * out[i];
  EXPECT_LT(std::sqrt(energy / 14000), 0.005);
}

TEST(FrameResamplerTest, ZeroRateFails) {
  auto r = FrameResampler::create(0, 480);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to create resampler");
}

}  // namespace
}  // namespace tivok
