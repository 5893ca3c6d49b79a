// The Silero detector through our binding, against the same model run by onnxruntime-node.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "../audio/test_support.h"
#include "audio_toolkit/audio/resampler.h"
#include "audio_toolkit/audio/utils.h"
#include "audio_toolkit/vad/silero_vad.h"

namespace tivok {
namespace {

// espeak-ng speech at 16 kHz with half a second of silence before and after.
std::vector<float> speech_16k(const std::filesystem::path& dir) {
  auto wav = (dir / "speech.wav").string();
  auto [rc, out] = testing::run("espeak-ng -w '" + wav + "' 'The quick brown fox jumps over the lazy dog' 2>&1");
  EXPECT_EQ(rc, 0) << out;
  auto samples = read_wav_file(wav).value();  // 22050 Hz mono
  // Half a second at the file's own rate is 22050 / 2 = 11025 samples, so the padding is added
  // before resampling.
  std::vector<float> padded(11025, 0.0f);
  padded.insert(padded.end(), samples.begin(), samples.end());
  padded.insert(padded.end(), 11025, 0.0f);
  auto r = FrameResampler::create(22050, SileroVad::kFrameSize).value();
  std::vector<float> out16;
  auto on_frame = [&](std::span<const float> f) { out16.insert(out16.end(), f.begin(), f.end()); };
  r.push(padded, on_frame);
  // flush() hands over what the resampler still holds after the last push, so it must come last.
  r.flush(on_frame);
  return out16;
}

TEST(SileroVadTest, MatchesOnnxRuntimeNodeFrameByFrame) {
  auto dir = testing::temp_dir("silero");
  auto audio = speech_16k(dir);
  ASSERT_GT(audio.size(), 16000u * 2);
  auto vad = SileroVad::create(TIVOK_VAD_MODEL).value();
  std::vector<float> ours;
  // The detector carries state from one frame to the next, so frames go in order and without gaps.
  // A last piece shorter than 480 samples is left out.
  for (size_t off = 0; off + 480 <= audio.size(); off += 480) {
    auto p = vad->probability(std::span(audio).subspan(off, 480));
    ASSERT_TRUE(p.ok()) << p.error();
    ours.push_back(*p);
  }

  auto raw = (dir / "speech.f32").string();
  // The temporary stream closes at the end of this statement, so the file is complete before node
  // reads it.
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(audio.data()),
                                             static_cast<std::streamsize>(audio.size() * sizeof(float)));
  auto [rc, out] = testing::run(fmt::format("node '{}/tests/node/silero_probs.js' '{}' '{}'", TIVOK_SOURCE_DIR,
                                            TIVOK_VAD_MODEL, raw));
  ASSERT_EQ(rc, 0) << out;
  auto theirs = nlohmann::json::parse(out).get<std::vector<float>>();
  // A different frame count must stop the test here, before the loop indexes both lists.
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], theirs[i], 1e-4) << "frame " << i;

  // The speech is found and the padding is not.
  size_t voiced = std::count_if(ours.begin(), ours.end(), [](float p) { return p > SileroVad::kThreshold; });
  EXPECT_GT(voiced, ours.size() / 3);
  // Ten frames of 480 samples are 300 ms, well inside the 500 ms of leading silence.
  for (size_t i = 0; i < 10; ++i) EXPECT_LT(ours[i], SileroVad::kThreshold) << i;

  // Reset starts the state afresh.
  vad->reset();
  // The first frame gives its first result again only if reset() cleared the state left by the
  // whole recording.
  EXPECT_FLOAT_EQ(vad->probability(std::span(audio).subspan(0, 480)).value(), ours[0]);
}

TEST(SileroVadTest, RefusesOtherFrameSizes) {
  auto vad = SileroVad::create(TIVOK_VAD_MODEL).value();
  // A frame of the wrong length is refused with an error naming both sizes, not padded or cut.
  std::vector<float> f(512, 0.0f);
  EXPECT_EQ(vad->is_voice(f).error(), "expected 480 samples, got 512");
  EXPECT_EQ(vad->frame_size(), 480u);
}

}  // namespace
}  // namespace tivok
