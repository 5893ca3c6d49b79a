// A whole dictation with a tiny Whisper model: shortcut presses through the coordinator, a
// recording from the scripted microphone, and the text the pipeline pastes is what the
// transcription manager makes of the same (silent) audio.
#include <gtest/gtest.h>

#include <future>

#include "app/dictation_fixture.h"
#include "whisper/tiny_whisper.h"

namespace tivok {
namespace {

using namespace std::chrono_literals;

class WhisperDictationTest : public testing::DictationFixture {
 protected:
  void SetUp() override {
    AudioFixture::SetUp();
    // Silence: whatever part of it the recording catches, the model hears the same window.
    start({}, [](AppSettings& s) {
      s.selected_model = "tiny-whisper";
      s.vad_enabled = false;
    });
  }
};

TEST_F(WhisperDictationTest, ARecordingBecomesTheModelsCleanedText) {
  std::filesystem::create_directories(pipeline->models_dir());
  const std::string written = whisper_test::write_model("tiny-whisper.gguf");
  ASSERT_FALSE(written.empty());
  std::filesystem::copy_file(written, pipeline->models_dir() / "tiny-whisper.gguf");
  ModelInfo m;
  m.id = "tiny-whisper";
  m.name = "Tiny Whisper";
  m.filename = "tiny-whisper.gguf";
  m.is_downloaded = true;
  pipeline->add(m);

  handle_shortcut_event(app, "transcribe", "ctrl+space", true);
  handle_shortcut_event(app, "transcribe", "ctrl+space", false);
  ASSERT_TRUE(wait_recording(true));
  std::this_thread::sleep_for(300ms);
  handle_shortcut_event(app, "transcribe", "ctrl+space", true);
  ASSERT_TRUE(wait_event("hide-overlay"));
  const std::vector<std::string> got = typed();
  EXPECT_EQ(pipeline->transcription->get_current_model(), "tiny-whisper");

  // The same model on the same silent window, straight through the manager.
  auto direct = pipeline->transcription->transcribe(std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(direct.ok()) << direct.error();
  ASSERT_FALSE(direct->empty()) << "the model says something, so the comparison means something";
  // The paste has been through the binding's formatting, which starts the sentence with a capital.
  std::string formatted = *direct;
  if (formatted[0] >= 'a' && formatted[0] <= 'z') formatted[0] = static_cast<char>(formatted[0] - 'a' + 'A');
  EXPECT_EQ(got, std::vector<std::string>{formatted});
}

}  // namespace
}  // namespace tivok
