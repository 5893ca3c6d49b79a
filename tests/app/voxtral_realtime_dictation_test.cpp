// A whole dictation with a tiny Voxtral realtime model and the live overlay: the live preview
// streams the recording through the family's native stream, a text event carries the words
// before the stop, and the pasted text is the live result.
#include <gtest/gtest.h>

#include "app/dictation_fixture.h"
#include "voxtral_realtime/tiny_voxtral_realtime.h"

namespace tivok {
namespace {

class VoxtralRealtimeDictationTest : public testing::DictationFixture {
 protected:
  void SetUp() override {
    AudioFixture::SetUp();
    start(voxtral_realtime_test::chirp(16000 * 8), [](AppSettings& s) {
      s.selected_model = kId;
      s.vad_enabled = false;
      s.overlay_style = OverlayStyle::Live;
    });
  }
  static constexpr const char* kId =
      "kelvo-models/Voxtral-Mini-4B-Realtime-2602-gguf/Voxtral-Mini-4B-Realtime-2602-Q5_K_M.gguf";
};

TEST_F(VoxtralRealtimeDictationTest, TheLiveTextAppearsBeforeTheStopAndIsPasted) {
  std::filesystem::create_directories(pipeline->models_dir());
  voxtral_realtime_test::Geometry g;
  g.script = voxtral_realtime_test::hello_script();
  const std::string written = voxtral_realtime_test::write_model("app-vr.gguf", g);
  ASSERT_FALSE(written.empty());
  std::filesystem::copy_file(written, pipeline->models_dir() / "Voxtral-Mini-4B-Realtime-2602-Q5_K_M.gguf",
                             std::filesystem::copy_options::overwrite_existing);
  auto info = pipeline->models->get_model_info(kId);
  ASSERT_TRUE(info.has_value());
  info->is_downloaded = true;
  pipeline->add(*info);

  handle_shortcut_event(app, "transcribe", "ctrl+space", true);
  handle_shortcut_event(app, "transcribe", "ctrl+space", false);
  ASSERT_TRUE(wait_recording(true));
  // The decoder starts once the prompt's audio exists: wait for a text event that shows words.
  auto shown = [&] {
    for (const auto& p : payloads("stream-text-event"))
      if (!(p["committed"].get<std::string>() + p["tentative"].get<std::string>()).empty()) return true;
    return false;
  };
  for (size_t n = 1; !shown(); ++n) ASSERT_TRUE(wait_event("stream-text-event", n)) << "no text while recording";
  handle_shortcut_event(app, "transcribe", "ctrl+space", true);
  ASSERT_TRUE(wait_event("hide-overlay"));
  EXPECT_EQ(typed(), std::vector<std::string>{"Hello"});
}

}  // namespace
}  // namespace tivok
