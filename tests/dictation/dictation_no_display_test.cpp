// A dictation in a run without a display, with the default paste: the application built with the
// speech library's test family, its own sound server, SIGUSR2 to start and stop. Nothing can be
// pasted there: the text reaches the history, the run says why once and goes on answering.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "dictation/known_text_family.h"
#include "startup/app_session.h"
#include "support/pulse.h"
#include "vocrin/test_family.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace startup_test;

TEST(NoDisplayDictation, TheDefaultPasteSaysWhyOnceAndTheRunGoesOn) {
  TempDir root;
  tivok::test::PulseServer pulse;
  fs::create_directories(root.path / "pulse");
  ASSERT_TRUE(pulse.start(root.path / "pulse")) << "pulseaudio did not start";
  const Desktop none;  // not started: no display
  AppSession app{none, root.path};
  const fs::path models = app.data() / "models";
  fs::create_directories(models);
  vocrin_test::write_gguf((models / "known-text.gguf").string(), known_text::kArch, [](gguf_context* g) {
    const char* languages[] = {"en"};
    gguf_set_arr_str(g, "general.languages", languages, 1);
  });
  const std::string speech = (root.path / "speech.wav").string();
  ASSERT_EQ(sh("sox -n -r 16000 -c 1 -b 16 '" + speech + "' synth 1.5 sine 300 gain -6").first, 0);
  // The default paste method and reliable paste; the voice detector would cut the tone away.
  app.write_settings({{"selected_model", "known-text"}, {"onboarding_completed", true}, {"vad_enabled", false}});

  ASSERT_TRUE(app.launch(TIVOK_KNOWN_TEXT_EXE, {"--debug"},
                         {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"PULSE_SERVER", pulse.server}, {"TIVOK_FAKE_AUDIO", ""}}));
  ASSERT_TRUE(eventually([&] { return app.logged("No display: serving the interface at"); })) << slurp(app.log_file());
  ASSERT_TRUE(eventually([&] { return app.listens(); }));
  // SIGUSR2 ends a run that has not set up its handlers yet.
  ASSERT_TRUE(eventually([&] { return app.logged("Core services started"); })) << slurp(app.log_file());

  const auto rows = [&] {
    return sh("sqlite3 '" + (app.data() / "history.db").string() + "' 'SELECT COUNT(*) FROM transcription_history;'")
        .second;
  };
  for (int dictation = 1; dictation <= 2; ++dictation) {
    SCOPED_TRACE(dictation);
    const size_t ready = app.count_logged("Microphone is receiving samples; recording is ready");
    ASSERT_EQ(app.signal(SIGUSR2), 0);
    ASSERT_TRUE(eventually([&] {
      return app.logged("Microphone is receiving samples; recording is ready", ready + 1) || !app.alive();
    })) << slurp(app.log_file());
    ASSERT_TRUE(app.alive()) << slurp(app.log_file());
    ASSERT_EQ(pulse.speak(speech), 0);
    ASSERT_EQ(app.signal(SIGUSR2), 0);
    ASSERT_TRUE(eventually([&] {
      return rows() == std::to_string(dictation) || app.logged("Transcription failed") || !app.alive();
    })) << slurp(app.log_file());
    // The paste step comes after the row: the run is still there once it has passed.
    ASSERT_TRUE(eventually([&] { return app.logged("Using paste method", dictation) || !app.alive(); }))
        << slurp(app.log_file());
    ASSERT_TRUE(eventually([&] { return app.logged("not pasted", dictation) || !app.alive(); }))
        << slurp(app.log_file());
    ASSERT_TRUE(app.alive()) << "exit " << app.wait() << "\n" << slurp(app.log_file());
    EXPECT_EQ(app.invoke("get_app_settings")["status"], 200);
  }
  EXPECT_EQ(app.count_logged("No display to paste into"), 1u) << slurp(app.log_file());
  EXPECT_FALSE(app.logged("Transcription failed")) << slurp(app.log_file());
  const std::string stored =
      sh("sqlite3 '" + (app.data() / "history.db").string() + "' 'SELECT transcription_text FROM transcription_history;'")
          .second;
  EXPECT_EQ(stored, std::string(known_text::kText) + "\n" + known_text::kText);
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
