// A dictation started and stopped from the keyboard: xdotool holds the stored push-to-talk chord
// on a private X server, the key-monitor back end forwards press and release, and the coordinator,
// recorder and model turn the recording into pasted text.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "app/dictation_fixture.h"
#include "kelvo_keys/x_session.h"  // the test helper
#include "shortcut/kelvo_keys.h"

namespace tivok {
namespace {
using namespace std::chrono_literals;
using kelvo::testing::run;

// First base: the X server outlives the application's key tap, whose connection must not break.
struct WithXServer {
  kelvo::testing::XSession x;
};

class KeyboardDictation : public WithXServer, public testing::DictationFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.start()) << "Xvfb did not start";
    AudioFixture::SetUp();
    std::vector<float> tone(16000 * 2);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    start(tone, [](AppSettings& s) {
      s.selected_model = "tiny";
      s.chinese_script = ChineseScript::AsTranscribed;
      s.shortcut_activation = ShortcutActivation::PushToTalk;
      s.keyboard_implementation = KeyboardImplementation::KelvoKeys;
      s.bindings["transcribe"].current_binding = "ctrl+space";
    });
  }
};

TEST_F(KeyboardDictation, HoldingTheStoredChordRecordsAndReleasingItTranscribes) {
  pipeline->write_model("tiny");
  vocrin_test::script().run_text = "Hello world.";
  ASSERT_TRUE(init_kelvo_keys_shortcuts(app).ok());

  ASSERT_EQ(run({"xdotool", "keydown", "Control_L", "keydown", "space"}), 0);
  ASSERT_TRUE(wait_recording(true));
  std::this_thread::sleep_for(400ms);  // some speech
  ASSERT_EQ(run({"xdotool", "keyup", "space", "keyup", "Control_L"}), 0);

  ASSERT_TRUE(wait_event("hide-overlay"));
  EXPECT_EQ(typed(), std::vector<std::string>{"Hello world."});
  EXPECT_FALSE(manager->recording_active.load());
  EXPECT_EQ(vocrin_test::script().runs, 1);
}

}  // namespace
}  // namespace tivok
