// A dictation on the shipped executable with the Voxtral realtime catalog model, in a run without a
// display and with its own sound server: SIGUSR2 starts and stops it, the live preview streams the
// recording through the family's native stream, its final text is taken and the history row holds it.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "voxtral_realtime/tiny_voxtral_realtime.h"
#include "startup/app_session.h"
#include "support/pulse.h"

namespace {

namespace fs = std::filesystem;
using namespace startup_test;

// Runs one dictation through the real executable and checks that the streamed text, not a batch
// fallback, is what ends up in the history database. The model, settings and sound file are all in
// place before the launch. After that the log drives the test: each step waits for a line or a row
// before the next signal or sound is sent. The transcript comes from the script put into the
// generated model, so the recording needs no real words.
TEST(VoxtralRealtimeDictation, TheLiveTextOfASignalledDictationReachesTheHistory) {
  TempDir root;
  tivok::test::PulseServer pulse;
  fs::create_directories(root.path / "pulse");
  ASSERT_TRUE(pulse.start(root.path / "pulse")) << "pulseaudio did not start";
  const Desktop none;
  AppSession app{none, root.path};
  const fs::path models = app.data() / "models";
  fs::create_directories(models);
  voxtral_realtime_test::Geometry g;
  g.script = voxtral_realtime_test::hello_script();
  const std::string written =
      voxtral_realtime_test::write_model("vr-dictation-" + std::to_string(getpid()) + ".gguf", g);
  ASSERT_FALSE(written.empty());
  // The file name must equal the last part of the id selected below.
  fs::copy_file(written, models / "Voxtral-Mini-4B-Realtime-2602-Q4_K_M.gguf");
  fs::remove(written);
  const std::string speech = (root.path / "speech.wav").string();
  // A four-second tone sweep, 300 to 900 Hz, as 16 kHz mono.
  ASSERT_EQ(sh("sox -n -r 16000 -c 1 -b 16 '" + speech + "' synth 4 sine 300:900 gain -6").first, 0);
  const std::string id = "kelvo-models/Voxtral-Mini-4B-Realtime-2602-gguf/Voxtral-Mini-4B-Realtime-2602-Q4_K_M.gguf";
  app.write_settings({{"selected_model", id}, {"onboarding_completed", true}, {"vad_enabled", false}});

  ASSERT_TRUE(app.launch(TIVOK_APP_EXE, {"--debug"},
                         {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"PULSE_SERVER", pulse.server}, {"TIVOK_FAKE_AUDIO", ""}}));
  ASSERT_TRUE(eventually([&] { return app.logged("Core services started"); })) << slurp(app.log_file());
  const auto rows = [&] {
    return sh("sqlite3 '" + (app.data() / "history.db").string() + "' 'SELECT COUNT(*) FROM transcription_history;'")
        .second;
  };
  ASSERT_EQ(app.signal(SIGUSR2), 0);
  // Sound played before the microphone delivers samples would be missing from the recording. A
  // dead process also ends the wait, and the log check after it then fails at once.
  ASSERT_TRUE(eventually([&] {
    return app.logged("Microphone is receiving samples; recording is ready") || !app.alive();
  })) << slurp(app.log_file());
  ASSERT_TRUE(app.logged("Live streaming transcription started (model '" + id + "'")) << slurp(app.log_file());
  ASSERT_EQ(pulse.speak(speech), 0);
  ASSERT_EQ(app.signal(SIGUSR2), 0);
  // Success, a logged failure and a dead process all end the wait; the checks below tell them
  // apart.
  ASSERT_TRUE(eventually([&] { return rows() == "1" || app.logged("Transcription failed") || !app.alive(); }))
      << slurp(app.log_file());
  EXPECT_FALSE(app.logged("Transcription failed")) << slurp(app.log_file());
  EXPECT_TRUE(app.logged("Live preview finalized in")) << slurp(app.log_file());
  EXPECT_FALSE(app.logged("falling back to batch transcription")) << slurp(app.log_file());
  EXPECT_FALSE(app.logged("unsupported architecture")) << slurp(app.log_file());
  const std::string stored =
      sh("sqlite3 '" + (app.data() / "history.db").string() + "' 'SELECT transcription_text FROM transcription_history;'")
          .second;
  EXPECT_EQ(stored, "Hello") << slurp(app.log_file());
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
