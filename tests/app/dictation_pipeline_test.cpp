// A whole dictation: shortcut presses through the coordinator, a recording from the scripted
// microphone, the model loaded in the background and run, and the cleaned text pasted.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "app/dictation_fixture.h"

namespace tivok {
namespace {
using namespace std::chrono_literals;

class DictationPipelineTest : public testing::DictationFixture {
 protected:
  void SetUp() override {
    AudioFixture::SetUp();
    std::vector<float> tone(16000 * 2);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    start(tone, [](AppSettings& s) {
      s.selected_model = "tiny";
      s.chinese_script = ChineseScript::AsTranscribed;
    });
  }
};

TEST_F(DictationPipelineTest, ARecordingBecomesCleanedText) {
  pipeline->write_model("tiny");
  vocrin_test::script().run_text = "Um, hello hello hello world.";
  testing::LogCapture logs;

  handle_shortcut_event(app, "transcribe", "ctrl+space", true);
  handle_shortcut_event(app, "transcribe", "ctrl+space", false);
  ASSERT_TRUE(wait_recording(true));
  std::this_thread::sleep_for(400ms);  // some speech
  handle_shortcut_event(app, "transcribe", "ctrl+space", true);

  ASSERT_TRUE(wait_event("hide-overlay"));
  EXPECT_EQ(typed(), std::vector<std::string>{"Hello world."});
  EXPECT_FALSE(manager->recording_active.load());
  EXPECT_EQ(pipeline->transcription->get_current_model(), "tiny");
  EXPECT_EQ(vocrin_test::script().runs, 1);
  // The run had the recorded samples, not an empty buffer.
  EXPECT_EQ(logs.count("Audio vector length: "), 1u);
  EXPECT_FALSE(logs.contains("Audio vector length: 0"));

  // The next press records again (started at once, or when the pipeline drains), and cancel ends
  // it. A key is not pressed twice within the 30 ms debounce.
  std::this_thread::sleep_for(100ms);
  handle_shortcut_event(app, "transcribe", "ctrl+space", true);
  ASSERT_TRUE(wait_recording(true));
  handle_shortcut_event(app, "cancel", "escape", true);
  ASSERT_TRUE(wait_recording(false));
  EXPECT_EQ(vocrin_test::script().runs, 1);
}

TEST_F(DictationPipelineTest, AStreamingModelsLiveTextIsPastedWithoutABatchRun) {
  pipeline->write_model("tiny");
  auto& sc = vocrin_test::script();
  sc.run_text = "The batch run's text.";
  sc.hypotheses = {{.text = "Live", .tokens = {"Live"}}, {.text = "Live words", .tokens = {"Live", " words"}}};
  sc.final_hypothesis = {.text = "Live words.", .tokens = {"Live", " words", "."}, .final_tokens = 3};
  sc.has_final_hypothesis = true;
  // Loaded, the model says it can stream, so the next recording streams.
  ASSERT_TRUE(pipeline->transcription->load_model("tiny").ok());
  ASSERT_TRUE(pipeline->models->get_model_info("tiny")->supports_streaming);

  handle_shortcut_event(app, "transcribe", "ctrl+space", true);
  handle_shortcut_event(app, "transcribe", "ctrl+space", false);
  ASSERT_TRUE(wait_recording(true));
  ASSERT_TRUE(wait_event("stream-text-event"));  // the recorder's audio reached the stream
  handle_shortcut_event(app, "transcribe", "ctrl+space", true);

  ASSERT_TRUE(wait_event("hide-overlay"));
  EXPECT_EQ(typed(), std::vector<std::string>{"Live words."});
  EXPECT_EQ(sc.runs, 0);
  EXPECT_EQ(sc.finalizes, 1);
  EXPECT_TRUE(pipeline->transcription->model_load_status().is_loaded);
}

// The paste-last shortcut pastes the newest history text again, the post-processed one first.
TEST_F(DictationPipelineTest, PasteLastPastesTheNewestHistoryText) {
  const auto paste_last = [&] {
    handle_shortcut_event(app, "paste_last", "ctrl+shift+v", true);
    handle_shortcut_event(app, "paste_last", "ctrl+shift+v", false);
    drain_main();  // the paste runs on the main thread
    return typed();
  };
  EXPECT_EQ(paste_last(), std::vector<std::string>{}) << "an empty history pastes nothing";

  struct Case {
    const char* text;
    std::optional<std::string> post_processed;
    const char* pasted;  // nullptr: nothing is pasted
  };
  const Case cases[] = {
      {"raw words", std::nullopt, "raw words"},
      {"raw words", "Polished words.", "Polished words."},
      {"the recognised text", " \n\t", "the recognised text"},  // a blank post-processed text is passed over
      {"  \n", std::nullopt, nullptr},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(history->save_transcription("kelvo-1.wav", c.text, c.post_processed.has_value(), c.post_processed,
                                            std::nullopt)
                    .ok());
    if (c.pasted) expected.push_back(c.pasted);
    EXPECT_EQ(paste_last(), expected) << c.text;
  }
  // A failed dictation stores an empty text: the newest completed one is pasted.
  ASSERT_TRUE(history->save_transcription("kelvo-2.wav", "", false, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(history->save_transcription("kelvo-3.wav", "earlier text", false, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(history->save_transcription("kelvo-4.wav", "", false, std::nullopt, std::nullopt).ok());
  expected.push_back("earlier text");
  EXPECT_EQ(paste_last(), expected);
}

}  // namespace
}  // namespace tivok
