// A dictation on the shipped executable with a cache-aware streaming Parakeet catalog model, in a
// run without a display and with its own sound server: SIGUSR2 starts and stops it, the live
// preview streams the recording, its final text is taken and the history row holds it.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "parakeet/tiny_parakeet.h"
#include "startup/app_session.h"
#include "support/pulse.h"

namespace {

namespace fs = std::filesystem;
using namespace startup_test;

// Runs the real executable from signal to database row, with a tiny generated Parakeet model under
// the file name of a catalog model. The model, the sound file and the settings have to be in place
// before the launch. After that the log is the only view into the process, so each step waits for
// its log line: the first SIGUSR2 records, the tone plays, the second one stops, and the row is
// read with sqlite3.
TEST(ParakeetStreamingDictation, TheLiveTextOfASignalledDictationReachesTheHistory) {
  TempDir root;
  tivok::test::PulseServer pulse;
  fs::create_directories(root.path / "pulse");
  ASSERT_TRUE(pulse.start(root.path / "pulse")) << "pulseaudio did not start";
  const Desktop none;
  AppSession app{none, root.path};
  const fs::path models = app.data() / "models";
  fs::create_directories(models);
  parakeet_test::Geometry g;
  g.head = parakeet_test::ParakeetHeadKind::rnnt;
  g.style = parakeet_test::AttContextStyle::chunked_limited;
  g.att_left = 4, g.att_right = 1;
  // The convolution sees past frames only, as a stream has no later ones yet: a kernel of 9 would
  // give 8 on the left and 0 on the right.
  g.conv_left = g.kernel - 1, g.conv_right = 0;
  g.sampling_frames_first = 1;
  g.normalize = "none";
  g.blank_bias = 3.0f;
  // The process id keeps test runs at the same time from writing the same file.
  const std::string written =
      parakeet_test::write_model("pk-dictation-" + std::to_string(getpid()) + ".gguf", g, 17);
  ASSERT_FALSE(written.empty());
  fs::copy_file(written, models / "nemotron-speech-streaming-en-0.6b-Q8_0.gguf");
  fs::remove(written);
  const std::string speech = (root.path / "speech.wav").string();
  ASSERT_EQ(sh("sox -n -r 16000 -c 1 -b 16 '" + speech + "' synth 2 sine 300:900 gain -6").first, 0);
  // The last part of the id is the file name the model was copied to above.
  const std::string id = "kelvo-models/nemotron-speech-streaming-en-0.6b-gguf/nemotron-speech-streaming-en-0.6b-Q8_0.gguf";
  // Voice detection is off because the sound is a sine sweep and not speech, and might be dropped
  // as silence.
  app.write_settings({{"selected_model", id}, {"onboarding_completed", true}, {"vad_enabled", false}});

  ASSERT_TRUE(app.launch(TIVOK_APP_EXE, {"--debug"},
                         {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"PULSE_SERVER", pulse.server}, {"TIVOK_FAKE_AUDIO", ""}}));
  ASSERT_TRUE(eventually([&] { return app.logged("Core services started"); })) << slurp(app.log_file());
  const auto rows = [&] {
    return sh("sqlite3 '" + (app.data() / "history.db").string() + "' 'SELECT COUNT(*) FROM transcription_history;'")
        .second;
  };
  ASSERT_EQ(app.signal(SIGUSR2), 0);
  // A process that has died ends the wait at once instead of using up the timeout; the check after
  // it then fails and prints the log.
  ASSERT_TRUE(eventually([&] {
    return app.logged("Microphone is receiving samples; recording is ready") || !app.alive();
  })) << slurp(app.log_file());
  ASSERT_TRUE(app.logged("Live streaming transcription started (model '" + id + "'")) << slurp(app.log_file());
  ASSERT_EQ(pulse.speak(speech), 0);
  ASSERT_EQ(app.signal(SIGUSR2), 0);
  ASSERT_TRUE(eventually([&] { return rows() == "1" || app.logged("Transcription failed") || !app.alive(); }))
      << slurp(app.log_file());
  EXPECT_FALSE(app.logged("Transcription failed")) << slurp(app.log_file());
  EXPECT_TRUE(app.logged("Live preview finalized in")) << slurp(app.log_file());
  // A batch run would fill the row as well, so the stored text alone does not prove that the
  // stream produced it.
  EXPECT_FALSE(app.logged("falling back to batch transcription")) << slurp(app.log_file());
  EXPECT_FALSE(app.logged("unsupported architecture")) << slurp(app.log_file());
  const std::string stored =
      sh("sqlite3 '" + (app.data() / "history.db").string() + "' 'SELECT transcription_text FROM transcription_history;'")
          .second;
  EXPECT_FALSE(stored.empty() || stored == "\n") << slurp(app.log_file());
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
