// A whole dictation with a tiny Moonshine streaming model and the live overlay: the live preview
// streams the recording, its text events grow while the microphone plays, and the pasted text is
// the live result, which is what the transcription manager makes of the samples the stream
// received as the stream encodes them (padded to whole frontend frames, cut to whole encoder frames).
#include <gtest/gtest.h>

#include "app/dictation_fixture.h"
#include "moonshine_streaming/tiny_moonshine_streaming.h"

namespace tivok {
namespace {

class MoonshineStreamingDictationTest : public testing::DictationFixture {
 protected:
  void SetUp() override {
    AudioFixture::SetUp();
    start(moonshine_streaming_test::chirp(16000 * 6), [](AppSettings& s) {
      s.selected_model = kId;
      s.vad_enabled = false;
      s.overlay_style = OverlayStyle::Live;
    });
  }
  static constexpr const char* kId = "kelvo-models/moonshine-streaming-tiny-gguf/moonshine-streaming-tiny-Q8_0.gguf";
};

TEST_F(MoonshineStreamingDictationTest, TheLiveTextGrowsAndIsPasted) {
  std::filesystem::create_directories(pipeline->models_dir());
  const std::string written = moonshine_streaming_test::write_model(
      "app-mss.gguf", moonshine_streaming_test::app_geometry(), moonshine_streaming_test::kAppSeed);
  ASSERT_FALSE(written.empty());
  std::filesystem::copy_file(written, pipeline->models_dir() / "moonshine-streaming-tiny-Q8_0.gguf",
                             std::filesystem::copy_options::overwrite_existing);
  auto info = pipeline->models->get_model_info(kId);
  ASSERT_TRUE(info.has_value());
  info->is_downloaded = true;
  pipeline->add(*info);

  handle_shortcut_event(app, "transcribe", "ctrl+space", true);
  handle_shortcut_event(app, "transcribe", "ctrl+space", false);
  ASSERT_TRUE(wait_recording(true));
  // Stop once the overlay has shown three texts.
  ASSERT_TRUE(wait_event("stream-text-event", 3));
  handle_shortcut_event(app, "transcribe", "ctrl+space", true);
  ASSERT_TRUE(wait_event("hide-overlay"));
  const std::vector<std::string> got = typed();

  // The card's texts: the committed part never shrinks, and the text changes as audio comes in.
  std::vector<std::string> shown;
  std::string committed;
  for (const auto& p : payloads("stream-text-event")) {
    const std::string c = p["committed"], t = p["tentative"];
    EXPECT_EQ(c.compare(0, committed.size(), committed), 0) << "'" << c << "' extends '" << committed << "'";
    committed = c;
    if (!(c + t).empty() && (shown.empty() || shown.back() != c + t)) shown.push_back(c + t);
  }
  EXPECT_GE(shown.size(), 2u) << "the card shows the text growing";

  std::vector<float> heard;
  {
    std::lock_guard lock(streamed_mu);
    heard = streamed;
  }
  ASSERT_GE(heard.size(), 320u);
  // What the stream encodes at its end: the samples zero-padded to whole frontend frames (80), then
  // the whole encoder frames (320) among them; a last 241-319 samples make a frame of their own.
  heard.resize((heard.size() + 79) / 80 * 80, 0.0f);
  heard.resize(heard.size() / 320 * 320);
  // The live result was taken: the manager ran no batch transcription for the dictation.
  auto logged = [&](const std::string& needle) {
    std::lock_guard lock(log_mu);
    for (const auto& l : log_lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(logged("Live preview finalized in"));
  EXPECT_FALSE(logged("vocrin run: task=")) << "no batch run";
  auto direct = pipeline->transcription->transcribe(heard);
  ASSERT_TRUE(direct.ok()) << direct.error();
  ASSERT_FALSE(direct->empty());
  std::string formatted = *direct;
  if (formatted[0] >= 'a' && formatted[0] <= 'z') formatted[0] = static_cast<char>(formatted[0] - 'a' + 'A');
  EXPECT_EQ(got, std::vector<std::string>{formatted});
}

}  // namespace
}  // namespace tivok
