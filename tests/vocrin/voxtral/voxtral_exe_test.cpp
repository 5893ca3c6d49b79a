// A scripted tiny Voxtral model in the real executable: --transcribe-file prints the library's
// text, and a dictation (SIGUSR2 twice, the sound server playing a tone) stores it in the history.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "headless/run_exe.h"
#include "voxtral/tiny_voxtral.h"
#include "startup/app_session.h"
#include "support/pulse.h"

namespace {

namespace fs = std::filesystem;
using namespace startup_test;

// The process id in the name keeps test processes that run at the same time from writing the same
// file.
std::string scripted_model() {
  voxtral_test::Geometry g;
  g.script = voxtral_test::hello_script();
  return voxtral_test::write_model("tiny-voxtral-" + std::to_string(getpid()) + ".gguf", g);
}

TEST(VoxtralExe, TranscribesAFileWithTheLibrarysText) {
  headless_test::ExeRoot dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string written = scripted_model();
  ASSERT_FALSE(written.empty());
  const fs::path installed = dir.models / "tiny-voxtral.gguf";
  // Copying and then removing also works when the temporary folder is on another filesystem, where
  // a rename would fail.
  fs::copy_file(written, installed);
  fs::remove(written);
  const std::string speech = (dir.path / "speech.wav").string();
  // Makes 1.5 seconds of a 300 Hz tone, 24000 mono samples of 16 bits. A tone is enough, because
  // the scripted decoder gives its text whatever it hears.
  ASSERT_EQ(sh("sox -n -r 16000 -c 1 -b 16 '" + speech + "' synth 1.5 sine 300 gain -6").first, 0);

  const auto o = headless_test::run_exe(dir.path, {"--transcribe-file", speech, "--model", "tiny-voxtral", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The whole standard output is parsed, so a stray line printed around the JSON would make this
  // throw.
  const auto j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["model"], "tiny-voxtral");
  EXPECT_EQ(j["text"], "Hello");
  EXPECT_EQ(o.err.find("error:"), std::string::npos) << o.err;
}

TEST(VoxtralExe, ADictationStoresTheTranscriptInTheHistory) {
  TempDir root;
  tivok::test::PulseServer pulse;
  // The folder is made before the sound server is started in it.
  fs::create_directories(root.path / "pulse");
  ASSERT_TRUE(pulse.start(root.path / "pulse")) << "pulseaudio did not start";
  const Desktop none;  // not started: no display
  AppSession app{none, root.path};
  ASSERT_TRUE(app.add_model(scripted_model(), "tiny-voxtral.gguf"));
  const std::string speech = (root.path / "speech.wav").string();
  ASSERT_EQ(sh("sox -n -r 16000 -c 1 -b 16 '" + speech + "' synth 1.5 sine 300 gain -6").first, 0);
  // The voice detector would cut the tone away.
  app.write_settings({{"selected_model", "tiny-voxtral"}, {"onboarding_completed", true}, {"vad_enabled", false}});
  ASSERT_TRUE(app.launch(TIVOK_APP_EXE, {"--debug"},
                         {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"PULSE_SERVER", pulse.server}, {"TIVOK_FAKE_AUDIO", ""}}));
  // The signal must wait for this line: by default SIGUSR2 ends a process that has not installed a
  // handler.
  ASSERT_TRUE(eventually([&] { return app.logged("Core services started"); })) << slurp(app.log_file());
  // Returns the count as the text sqlite3 prints, hence the comparison with "1" below.
  const auto rows = [&] {
    return sh("sqlite3 '" + (app.data() / "history.db").string() + "' 'SELECT COUNT(*) FROM transcription_history;'")
        .second;
  };
  ASSERT_EQ(app.signal(SIGUSR2), 0);
  // The tone may start only once the microphone delivers samples, or its beginning would be lost.
  // A dead process also ends the wait, and the signal sent later then reports it.
  ASSERT_TRUE(eventually([&] {
    return app.logged("Microphone is receiving samples; recording is ready") || !app.alive();
  })) << slurp(app.log_file());
  ASSERT_EQ(pulse.speak(speech), 0);
  ASSERT_EQ(app.signal(SIGUSR2), 0);
  // Failure and exit end the wait as well, so a broken run does not use up the full 300 seconds;
  // the checks below tell the outcomes apart.
  ASSERT_TRUE(eventually([&] { return rows() == "1" || app.logged("Transcription failed") || !app.alive(); },
                         std::chrono::seconds(300)))
      << slurp(app.log_file());
  EXPECT_FALSE(app.logged("Transcription failed")) << slurp(app.log_file());
  const std::string stored =
      sh("sqlite3 '" + (app.data() / "history.db").string() + "' 'SELECT transcription_text FROM transcription_history;'")
          .second;
  EXPECT_EQ(stored, "Hello");
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
