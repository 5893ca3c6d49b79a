// A real dictation with trained weights: the shipped executable on a private desktop (Xvfb with
// openbox) with its own sound server, whisper-tiny in its models folder, the push-to-talk chord
// held while a spoken clip plays into the microphone; the text pasted into a GTK entry is the
// spoken sentence within a word error of 10 %.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "paste/x_session.h"
#include "spoken_set.h"
#include "startup/dictation_desktop.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using startup_test::eventually;
using startup_test::slurp;

class TrainedDictation : public startup_test::DictationDesktop {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DictationDesktop::SetUp());
    fs::create_directories(app.data() / "models");
    fs::create_symlink(trained_test::model_file("whisper-tiny-f32"), app.data() / "models" / "whisper-tiny-f32.gguf");
    app.write_settings({{"selected_model", "whisper-tiny-f32"}, {"selected_language", "en"},
                        {"onboarding_completed", true}, {"shortcut_activation", "push_to_talk"},
                        {"paste_method", "ctrl_v"}, {"format_mode", "verbatim"}, {"append_trailing_space", false}});
  }

  tivok::testing::PasteTarget target;
};

TEST_F(TrainedDictation, HeldChordPastesTheSpokenSentence) {
  const auto clips = trained_test::spoken_clips();
  const trained_test::Clip* clip = trained_test::find_clip(clips, "john_1");
  ASSERT_NE(clip, nullptr);
  ASSERT_NO_FATAL_FAILURE(launch(TIVOK_APP_EXE));

  // The GTK entry has the keyboard focus.
  ASSERT_TRUE(target.start(TIVOK_PASTE_TARGET_EXE, desktop.display));
  ASSERT_TRUE(target.wait_line("focused"));
  std::string window;
  ASSERT_TRUE(eventually([&] {
    window = desktop.sh("xdotool search --onlyvisible --pid " + std::to_string(target.pid())).second;
    return !window.empty();
  }));
  window = window.substr(0, window.find('\n'));
  ASSERT_EQ(desktop.sh("xdotool windowactivate --sync " + window).first, 0);
  ASSERT_TRUE(eventually([&] { return desktop.sh("xdotool getactivewindow").second == window; }));

  ASSERT_EQ(startup_test::sh(x(kChordDown)).first, 0);
  ASSERT_TRUE(eventually([&] { return app.logged("Recording requested for binding transcribe"); }))
      << slurp(app.log_file());
  ASSERT_EQ(pulse.speak(clip->wav.string()), 0);
  ASSERT_EQ(startup_test::sh(x(kChordUp)).first, 0);

  // The entry's text once the history row holds the dictation and the entry shows it.
  std::string stored;
  ASSERT_TRUE(eventually([&] {
    if (app.logged("Transcription failed")) return true;
    const auto row = startup_test::sh("sqlite3 -cmd '.timeout 5000' '" + (app.data() / "history.db").string() +
                                      "' \"SELECT COALESCE(NULLIF(post_processed_text, ''), transcription_text) FROM "
                                      "transcription_history ORDER BY id DESC LIMIT 1;\"");
    if (row.first != 0 || row.second.empty()) return false;
    stored = row.second;
    return true;
  }, std::chrono::seconds(180))) << slurp(app.log_file());
  ASSERT_FALSE(app.logged("Transcription failed")) << slurp(app.log_file());
  ASSERT_TRUE(target.wait_text(stored)) << "entry: '" << target.last_text << "', stored: '" << stored << "'\n"
                                        << slurp(app.log_file());
  trained_test::WordError wer;
  wer.add(clip->sentence, target.last_text);
  std::printf("pasted '%s' for '%s': word error %.1f %%\n", target.last_text.c_str(), clip->sentence.c_str(),
              wer.percent());
  EXPECT_LE(wer.percent(), 10.0) << target.last_text;
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
