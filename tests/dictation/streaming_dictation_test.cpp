// A dictation on the shipped executable with a streaming catalog model of each family that
// streams, in a run without a display and with its own sound server: SIGUSR2 starts and stops it,
// the live preview streams the recording through the family's stream, its final text is taken and
// the history row holds it. With the overlay page open in a headless browser as the overlay
// window, the live card shows the text growing while the microphone plays.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "family_rows.h"
#include "moonshine_streaming/tiny_moonshine_streaming.h"
#include "startup/app_session.h"
#include "support/pulse.h"

namespace {

namespace fs = std::filesystem;
using namespace startup_test;

using Streaming = vocrin_test::Case<vocrin_test::StreamingModel>;

// Checks live dictation on the real executable in two ways. The parameterised test runs one
// signalled dictation per streaming family and compares the stored row; the overlay test also
// follows the live card through a watcher process while the tone plays. Both put model, sound and
// settings in place before the launch, start and stop with SIGUSR2, and rule out the batch
// fallback by the log. The process id in the model's file name keeps parallel runs apart.
std::string tag() { return std::to_string(getpid()) + ".gguf"; }

class StreamingDictation : public testing::TestWithParam<Streaming> {};

// What differs between families comes from the row `f`: the model writer, the catalog id, the
// length of the tone and, if known, the exact text.
TEST_P(StreamingDictation, TheLiveTextOfASignalledDictationReachesTheHistory) {
  const vocrin_test::StreamingModel& f = GetParam().model;
  TempDir root;
  tivok::test::PulseServer pulse;
  fs::create_directories(root.path / "pulse");
  ASSERT_TRUE(pulse.start(root.path / "pulse")) << "pulseaudio did not start";
  const Desktop none;
  AppSession app{none, root.path};
  const fs::path models = app.data() / "models";
  fs::create_directories(models);
  const std::string written = f.write(std::string(GetParam().arch) + "-dictation-" + tag());
  ASSERT_FALSE(written.empty());
  // The executable looks for a catalog model under its own file name, so the generated one is
  // stored under the name that belongs to the id.
  fs::copy_file(written, models / vocrin_test::installed_name(f.id));
  fs::remove(written);
  const std::string speech = (root.path / "speech.wav").string();
  ASSERT_EQ(sh("sox -n -r 16000 -c 1 -b 16 '" + speech + "' synth " + std::to_string(f.seconds) +
               " sine 300:900 gain -6")
                .first,
            0);
  const std::string id = f.id;
  app.write_settings({{"selected_model", id}, {"onboarding_completed", true}, {"vad_enabled", false}});

  ASSERT_TRUE(app.launch(TIVOK_APP_EXE, {"--debug"},
                         {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"PULSE_SERVER", pulse.server}, {"TIVOK_FAKE_AUDIO", ""}}));
  ASSERT_TRUE(eventually([&] { return app.logged("Core services started"); })) << slurp(app.log_file());
  const auto rows = [&] {
    return sh("sqlite3 '" + (app.data() / "history.db").string() + "' 'SELECT COUNT(*) FROM transcription_history;'")
        .second;
  };
  ASSERT_EQ(app.signal(SIGUSR2), 0);
  // Also ends when the process has died, so that a crash shows up at once with its log.
  ASSERT_TRUE(eventually([&] {
    return app.logged("Microphone is receiving samples; recording is ready") || !app.alive();
  })) << slurp(app.log_file());
  ASSERT_TRUE(app.logged("Live streaming transcription started (model '" + id + "'")) << slurp(app.log_file());
  ASSERT_EQ(pulse.speak(speech), 0);
  ASSERT_EQ(app.signal(SIGUSR2), 0);
  // The row, a reported failure or the end of the process each end the wait; the checks below tell
  // which it was.
  ASSERT_TRUE(eventually([&] { return rows() == "1" || app.logged("Transcription failed") || !app.alive(); }))
      << slurp(app.log_file());
  EXPECT_FALSE(app.logged("Transcription failed")) << slurp(app.log_file());
  EXPECT_TRUE(app.logged("Live preview finalized in")) << slurp(app.log_file());
  // The fallback would store a text too, so without this check a broken stream could go unnoticed.
  EXPECT_FALSE(app.logged("falling back to batch transcription")) << slurp(app.log_file());
  EXPECT_FALSE(app.logged("unsupported architecture")) << slurp(app.log_file());
  const std::string stored =
      sh("sqlite3 '" + (app.data() / "history.db").string() + "' 'SELECT transcription_text FROM transcription_history;'")
          .second;
  // A row with a known text must match it exactly; for the others a text that is not empty will
  // do.
  if (f.text != nullptr) EXPECT_EQ(stored, f.text) << slurp(app.log_file());
  else EXPECT_FALSE(stored.empty() || stored == "\n") << slurp(app.log_file());
  EXPECT_EQ(app.stop(), 0);
}

// The overlay page of the running executable in a headless browser, as its overlay window on its
// own event stream: the live card of a Moonshine streaming dictation shows at least two different
// texts while the microphone plays, each event's committed part extends the last, and the
// history holds the live result, with no batch run.
TEST(LiveOverlay, TheCardShowsTheTextGrowingAndTheLiveResultIsStored) {
  TempDir root;
  tivok::test::PulseServer pulse;
  fs::create_directories(root.path / "pulse");
  ASSERT_TRUE(pulse.start(root.path / "pulse")) << "pulseaudio did not start";
  const Desktop none;
  AppSession app{none, root.path};
  const std::string id = "kelvo-models/moonshine-streaming-tiny-gguf/moonshine-streaming-tiny-Q8_0.gguf";
  ASSERT_TRUE(app.add_model(moonshine_streaming_test::write_model("mss-overlay-" + tag(),
                                                                  moonshine_streaming_test::app_geometry(),
                                                                  moonshine_streaming_test::kAppSeed),
                            "moonshine-streaming-tiny-Q8_0.gguf"));
  const std::string speech = (root.path / "speech.wav").string();
  // Six seconds of sound give the card time to show more than one state of the text.
  ASSERT_EQ(sh("sox -n -r 16000 -c 1 -b 16 '" + speech + "' synth 6 sine 300:900 gain -6").first, 0);
  app.write_settings({{"selected_model", id}, {"onboarding_completed", true}, {"vad_enabled", false},
                      {"overlay_style", "live"}});
  ASSERT_TRUE(app.launch(TIVOK_APP_EXE, {"--debug"},
                         {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"PULSE_SERVER", pulse.server}, {"TIVOK_FAKE_AUDIO", ""}}));
  ASSERT_TRUE(eventually([&] { return app.logged("Core services started"); })) << slurp(app.log_file());
  // The watcher gets the path of the IPC file, so the application has to be listening before it
  // starts.
  ASSERT_TRUE(eventually([&] { return app.listens(); }));

  // Standard output carries the watcher's two answer lines and nothing else; its errors go to a
  // file that is printed when a check fails.
  const std::string watcher = "node '" TIVOK_SOURCE_DIR "/tests/ui/live_overlay_card.mjs' '" + app.ipc_file().string() +
                              "' 2>'" + (root.path / "watcher.err").string() + "'";
  FILE* out = popen(watcher.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::vector<std::string> lines;
  // Reads one line with its newline. A line longer than the 64 KiB buffer would arrive in pieces
  // and break the count of two lines below.
  const auto next_line = [&] {
    char buf[1 << 16];
    if (std::fgets(buf, sizeof buf, out) == nullptr) return false;
    lines.emplace_back(buf);
    return true;
  };
  // The recording starts only after the watcher has reported in, or the first texts could pass
  // before it listens.
  const bool watching = next_line() && lines.back() == "watching\n";
  if (watching) {
    // EXPECT and not ASSERT up to the pclose() below: an ASSERT would leave the test with the pipe
    // open and the watcher not waited for.
    EXPECT_EQ(app.signal(SIGUSR2), 0);
    EXPECT_TRUE(eventually([&] {
      return app.logged("Microphone is receiving samples; recording is ready") || !app.alive();
    })) << slurp(app.log_file());
    EXPECT_EQ(pulse.speak(speech), 0);
    EXPECT_EQ(app.signal(SIGUSR2), 0);
  }
  // Reads on until the watcher closes its output, which also keeps it from blocking on a full
  // pipe.
  while (next_line()) {
  }
  // Waits for the watcher and gives its exit status. The checks on it come afterwards, when
  // nothing is left to clean up.
  const int watcher_rc = pclose(out);
  ASSERT_TRUE(watching) << slurp(root.path / "watcher.err");
  ASSERT_EQ(watcher_rc, 0) << slurp(root.path / "watcher.err");
  ASSERT_EQ(lines.size(), 2u) << slurp(root.path / "watcher.err");
  const nlohmann::json seen = nlohmann::json::parse(lines[1]);
  const auto texts = seen["texts"].get<std::vector<std::string>>();
  EXPECT_GE(texts.size(), 2u) << seen.dump() << slurp(app.log_file());
  const auto committed = seen["committed"].get<std::vector<std::string>>();
  // rfind(x, 0) looks at position 0 only and so tests for a prefix: "one two" after "one" gives 0,
  // while "two" after "one" gives npos and fails. Committed text may grow or stay, but not change.
  for (size_t i = 1; i < committed.size(); ++i)
    EXPECT_EQ(committed[i].rfind(committed[i - 1], 0), 0u) << "committed text shrank: " << seen.dump();

  const std::string db = (app.data() / "history.db").string();
  // The card can be finished before the row is written, so the row is waited for separately.
  ASSERT_TRUE(eventually([&] {
    return sh("sqlite3 '" + db + "' 'SELECT COUNT(*) FROM transcription_history;'").second == "1" || !app.alive();
  })) << slurp(app.log_file());
  EXPECT_TRUE(app.logged("Live preview finalized in")) << slurp(app.log_file());
  EXPECT_FALSE(app.logged("falling back to batch transcription")) << slurp(app.log_file());
  const std::string stored = sh("sqlite3 '" + db + "' 'SELECT transcription_text FROM transcription_history;'").second;
  EXPECT_FALSE(stored.empty() || stored == "\n") << slurp(app.log_file());
  EXPECT_EQ(app.stop(), 0);
}

// The family's arch becomes part of the test name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Families, StreamingDictation,
                         testing::ValuesIn(vocrin_test::cases(&vocrin_test::FamilyRow::streaming)),
                         [](const testing::TestParamInfo<Streaming>& i) { return std::string(i.param.arch); });

}  // namespace
