// A dictation started and stopped from the keyboard: xdotool holds the stored push-to-talk chord
// on a private X server, the key-monitor back end forwards press and release, and the coordinator,
// recorder and model turn the recording into pasted text.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "app/dictation_fixture.h"
#include "kelvo_keys/x_session.h"  // the test helper
#include "fw/global_shortcut.h"
#include "shortcut/backend_switch.h"
#include "shortcut/framework_shortcuts.h"
#include "shortcut/kelvo_keys.h"

namespace tivok {
namespace {
using namespace std::chrono_literals;
using kelvo::testing::run;

std::vector<float> two_seconds_of_tone() {
  std::vector<float> tone(16000 * 2);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  return tone;
}

// First base: the X server outlives the application's key tap, whose connection must not break.
struct WithXServer {
  kelvo::testing::XSession x;
};

class KeyboardDictation : public WithXServer, public testing::DictationFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.start()) << "Xvfb did not start";
    AudioFixture::SetUp();
    start(two_seconds_of_tone(), [](AppSettings& s) {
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

// The framework back end with the default push-to-talk chord (ctrl+alt+space), and the back end
// switched while the program runs.
class FrameworkKeyboardDictation : public WithXServer, public testing::DictationFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.start()) << "Xvfb did not start";
    AudioFixture::SetUp();
    start(two_seconds_of_tone(), [](AppSettings& s) {
      s.selected_model = "tiny";
      s.chinese_script = ChineseScript::AsTranscribed;
      s.shortcut_activation = ShortcutActivation::PushToTalk;
      s.keyboard_implementation = KeyboardImplementation::Framework;
    });
    app.manage(std::make_shared<fw::GlobalShortcut>(app));
  }
  // Holds Ctrl+Alt+Space for a moment of speech and answers the text that was pasted. The microphone
  // plays the tone from its start each time: on a busy machine a dictation can hear more than
  // the 400 ms it waits, and a later one would hear only silence.
  std::string dictate() {
    host->set_source(host->default_input_device().value(), two_seconds_of_tone());
    const size_t before = count("hide-overlay"), typed_before = typed().size();
    EXPECT_EQ(run({"xdotool", "keydown", "Control_L", "keydown", "Alt_L", "keydown", "space"}), 0);
    EXPECT_TRUE(wait_recording(true));
    std::this_thread::sleep_for(400ms);  // some speech
    EXPECT_EQ(run({"xdotool", "keyup", "space", "keyup", "Alt_L", "keyup", "Control_L"}), 0);
    if (!wait_event("hide-overlay", before + 1)) return "nothing delivered";
    EXPECT_TRUE(wait_recording(false));
    const auto pasted = typed();
    return pasted.size() == typed_before + 1 ? pasted.back() : "pasted " + std::to_string(pasted.size()) + " texts";
  }
};

TEST_F(FrameworkKeyboardDictation, TheDefaultChordDictatesOnEitherBackEndAcrossSwitches) {
  pipeline->write_model("tiny");
  vocrin_test::script().run_text = "Hello world.";
  init_plugin_shortcuts(app);
  EXPECT_EQ(dictate(), "Hello world.");

  auto to_keys = change_keyboard_implementation_setting(app, "kelvo_keys");
  ASSERT_TRUE(to_keys.ok()) << to_keys.error();
  EXPECT_EQ(dictate(), "Hello world.") << "on the key monitor";

  auto back = change_keyboard_implementation_setting(app, "framework");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->reset_bindings, std::vector<std::string>{}) << "no default chord needs the Fn key";
  EXPECT_EQ(dictate(), "Hello world.") << "on the framework again";
  EXPECT_EQ(vocrin_test::script().runs, 3);
}

}  // namespace
}  // namespace tivok
