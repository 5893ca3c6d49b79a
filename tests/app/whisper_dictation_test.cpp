// A whole dictation with a tiny Whisper model: shortcut presses through the coordinator, a
// recording from the scripted microphone, and the text the pipeline delivers is what the
// transcription manager makes of the same (silent) audio.
#include <gtest/gtest.h>

#include <future>

#include "actions.h"
#include "managers/audio/audio_fixture.h"
#include "managers/transcription/pipeline_fixture.h"
#include "transcription_coordinator.h"
#include "whisper/tiny_whisper.h"

namespace tivok {
namespace {

using namespace std::chrono_literals;

class WhisperDictationTest : public testing::AudioFixture {
 protected:
  void SetUp() override {
    AudioFixture::SetUp();
    // Silence: whatever part of it the recording catches, the model hears the same window.
    host->set_default_input(host->add_device(testing::FakeDevice{.name = "Quiet mic",
                                                                 .default_config = {1, 16000, {}, testing::SampleFormat::F32},
                                                                 .source = {},
                                                                 .block_frames = 160}));
    set_settings([](AppSettings& s) {
      s.selected_model = "tiny-whisper";
      s.shortcut_activation = ShortcutActivation::Toggle;
      s.custom_words.clear();
      s.vad_enabled = false;
    });
    pipeline = std::make_unique<testing::Pipeline>(app);
    make();
    auto sink = std::make_shared<DictationSink>();
    sink->deliver = [this](const std::string& binding, const std::string& text) {
      delivered.set_value(binding + ": " + text);
    };
    app.manage(sink);
    app.manage(std::make_shared<TranscriptionCoordinator>(channel));
    coordinator = std::thread([this] { coordinator_loop(channel, app); });
  }
  void TearDown() override {
    channel->close();
    coordinator.join();
    AudioFixture::TearDown();
  }
  bool wait_recording(bool on) {
    for (int i = 0; i < 1000; ++i) {
      if (manager->recording_active.load() == on) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::unique_ptr<testing::Pipeline> pipeline;
  std::shared_ptr<CoordinatorChannel> channel = std::make_shared<CoordinatorChannel>();
  std::thread coordinator;
  std::promise<std::string> delivered;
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
  auto result = delivered.get_future();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  const std::string got = result.get();
  EXPECT_EQ(pipeline->transcription->get_current_model(), "tiny-whisper");

  // The same model on the same silent window, straight through the manager.
  auto direct = pipeline->transcription->transcribe(std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(got, "transcribe: " + *direct);
  EXPECT_FALSE(direct->empty()) << "the model says something, so the comparison means something";
}

}  // namespace
}  // namespace tivok
