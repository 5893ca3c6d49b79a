// The product's road on a real desktop stack: Xvfb with openbox, a private D-Bus session, a
// private PulseAudio daemon whose null sinks are the output and the microphone, and the real
// executable with a model in its models folder. xdotool holds the push-to-talk chord over
// spoken audio played into the sink; the text is pasted into a focused xterm, the history database
// and the WAV file hold the dictation, the overlay heard its events in order, and the output
// output's mute follows the recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <nlohmann/json.hpp>

#include "startup/app_session.h"
#include "support/pulse.h"
#include "whisper/tiny_whisper.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using startup_test::eventually;
using startup_test::sh;
using startup_test::slurp;

class DesktopDictation : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.start()) << "Xvfb did not start";
    fs::create_directories(root.path / "pulse");
    ASSERT_TRUE(pulse.start(root.path / "pulse")) << "pulseaudio did not start";
    data = app.data();
    log_file = app.log_file();
    ASSERT_TRUE(app.add_model(whisper_test::write_model("tiny-whisper-desktop-" + std::to_string(getpid()) + ".gguf"),
                              "tiny-whisper.gguf"));
    speech = (root.path / "speech.wav").string();
    ASSERT_EQ(sh("espeak-ng -s 150 -w '" + speech + "' 'please write this sentence into the terminal window'").first,
              0);
    app.write_settings({{"selected_model", "tiny-whisper"},
                        {"onboarding_completed", true},
                        {"shortcut_activation", "push_to_talk"},
                        {"paste_method", "shift_insert"},
                        {"append_trailing_space", false},
                        {"mute_while_recording", true},
                        {"vad_enabled", false},
                        {"smart_capitalization", false},
                        // A chord of its own, stored before the start.
                        {"bindings",
                         {{"transcribe",
                           {{"id", "transcribe"},
                            {"name", "Transcribe"},
                            {"description", "Converts your speech into text."},
                            {"default_binding", "ctrl+alt+space"},
                            {"current_binding", "option+ctrl+d"}}}}}});
  }
  void TearDown() override {
    overlay.reset();
    app.stop();
    for (pid_t p : targets) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  }

  std::string x(const std::string& args) { return "DISPLAY=" + desktop.display + " xdotool " + args; }

  // The executable hears the private sound server's microphone, not the fake one.
  void launch() {
    ASSERT_TRUE(app.launch(TIVOK_APP_EXE, {"--debug"}, {{"PULSE_SERVER", pulse.server}, {"TIVOK_FAKE_AUDIO", ""}}));
    ASSERT_TRUE(app.shown()) << slurp(log_file);
  }
  bool logged(const std::string& text, size_t times = 1) { return app.logged(text, times); }
  json invoke(const std::string& command) { return app.invoke(command); }
  // Listens as the overlay window.
  void listen_as_overlay() {
    overlay = std::make_unique<startup_test::WindowEvents>(app, "recording_overlay");
    ASSERT_TRUE(overlay->connected());
  }
  std::vector<std::string> event_names() { return overlay->names(); }
  // A focused xterm whose shell copies every key it is given into `out` at once.
  void focus_target(const fs::path& out) {
    const std::string cls = "DictTarget" + std::to_string(targets.size());
    pid_t p = fork();
    if (p == 0) {
      setenv("DISPLAY", desktop.display.c_str(), 1);
      const std::string script = "stty -icanon -echo min 1; exec cat > '" + out.string() + "'";
      // Shift+Insert pastes the clipboard there, as the paste engine publishes it.
      execlp("xterm", "xterm", "-class", cls.c_str(), "-xrm", "*selectToClipboard: true", "-e", "sh", "-c",
             script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    targets.push_back(p);
    std::string id;
    ASSERT_TRUE(eventually([&] { return !(id = sh(x("search --onlyvisible --class " + cls)).second).empty(); }));
    id = id.substr(0, id.find('\n'));
    ASSERT_EQ(sh(x("windowactivate --sync " + id)).first, 0);
    ASSERT_TRUE(eventually([&] { return sh(x("getactivewindow")).second == id; }));
  }

  // One push-to-talk dictation over the speech; the sink's mute before, during and after.
  std::vector<std::string> dictate(size_t round) {
    std::vector<std::string> mute{pulse.output_mute()};
    EXPECT_EQ(sh(x("keydown ctrl keydown alt keydown d")).first, 0);
    EXPECT_TRUE(eventually([&] { return logged("Recording requested for binding transcribe", round); }))
        << slurp(log_file);
    EXPECT_TRUE(eventually([&] { return logged("Mute applied", round); })) << slurp(log_file);
    mute.push_back(pulse.output_mute());
    EXPECT_EQ(pulse.speak(speech), 0);
    EXPECT_EQ(sh(x("keyup d keyup alt keyup ctrl")).first, 0);
    // The random model decodes to its longest text: slow on a loaded machine.
    EXPECT_TRUE(eventually(
                    [&] {
                      return logged("Text pasted successfully", round) || logged("Transcription failed") ||
                             logged("Failed to paste transcription");
                    },
                    std::chrono::seconds(450)))
        << slurp(log_file);
    EXPECT_FALSE(logged("Failed to paste transcription")) << slurp(log_file);
    mute.push_back(pulse.output_mute());
    return mute;
  }

  startup_test::Desktop desktop;
  startup_test::TempDir root;
  tivok::test::PulseServer pulse;
  startup_test::AppSession app{desktop, root.path};
  fs::path data, log_file;
  std::string speech;
  std::vector<pid_t> targets;
  std::unique_ptr<startup_test::WindowEvents> overlay;
};

TEST_F(DesktopDictation, HeldChordOverSpeechPastesStoresAndRestoresTheMute) {
  launch();
  ASSERT_EQ(invoke("initialize_key_synthesis")["status"], 200);
  ASSERT_EQ(invoke("initialize_shortcuts")["status"], 200);
  ASSERT_TRUE(eventually([&] { return logged("Shortcuts initialized successfully"); })) << slurp(log_file);
  listen_as_overlay();

  // An output that was not muted is muted while recording and unmuted after; one that was
  // already muted stays muted.
  struct Case {
    const char* before;
    std::vector<std::string> mute;
  };
  const Case cases[] = {{"0", {"no", "yes", "no"}}, {"1", {"yes", "yes", "yes"}}};
  size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    ++round;
    ASSERT_EQ(pulse.pactl(std::string("set-sink-mute ") + tivok::test::PulseServer::kOutput + " " + c.before).exit_code,
              0);
    const fs::path out = root.path / ("typed-" + std::to_string(round) + ".txt");
    focus_target(out);
    EXPECT_EQ(dictate(round), c.mute);
    ASSERT_FALSE(logged("Transcription failed")) << slurp(log_file);

    // The history row of this dictation, and its WAV file; the row is written after the paste.
    const std::string db = (data / "history.db").string();
    ASSERT_TRUE(eventually([&] {
      return sh("sqlite3 '" + db + "' 'SELECT COUNT(*) FROM transcription_history;'").second == std::to_string(round);
    })) << slurp(log_file);
    const auto [rc, row] = sh("sqlite3 -separator '|' '" + (data / "history.db").string() +
                              "' \"SELECT file_name, transcription_text, COALESCE(post_processed_text, '') FROM "
                              "transcription_history ORDER BY id DESC LIMIT 1;\"");
    ASSERT_EQ(rc, 0);
    const size_t bar = row.find('|'), second = row.find('|', bar + 1);
    const std::string file = row.substr(0, bar);
    const std::string heard = row.substr(bar + 1, second - bar - 1);
    const std::string formatted = row.substr(second + 1);
    ASSERT_FALSE(heard.empty()) << "the random model says something, so the comparison means something";
    // The formatter's text is what is pasted.
    ASSERT_FALSE(formatted.empty()) << "the formatter leaves its mark on the model's lower-case text: " << heard;
    EXPECT_NE(formatted, heard);
    const std::string text = formatted;
    const fs::path wav = data / "recordings" / file;
    ASSERT_TRUE(fs::exists(wav)) << wav;
    EXPECT_EQ(sh("soxi -r '" + wav.string() + "'").second, "16000");
    EXPECT_EQ(sh("soxi -c '" + wav.string() + "'").second, "1");
    EXPECT_EQ(sh("soxi -b '" + wav.string() + "'").second, "16");
    const std::string frames = sh("soxi -s '" + wav.string() + "'").second;
    EXPECT_EQ(sh("python3 -c \"import wave; w = wave.open('" + wav.string() +
                 "'); print(w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes())\"")
                  .second,
              "1 16000 2 " + frames);
    // The speech lasts over two seconds; the recording holds it.
    EXPECT_GT(std::stod(sh("soxi -D '" + wav.string() + "'").second), 2.0);
    EXPECT_GT(std::stod(sh("sox '" + wav.string() + "' -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}'").second),
              0.05)
        << "the microphone heard the speech";

    // The text in the terminal: what the key chord itself typed there comes before it.
    const auto ends_with_text = [&] {
      const std::string typed = slurp(out);
      return typed.size() >= text.size() && typed.compare(typed.size() - text.size(), text.size(), text) == 0;
    };
    EXPECT_TRUE(eventually(ends_with_text)) << "typed: '" << slurp(out) << "', stored: '" << text << "'";
  }

  // The overlay heard each dictation in order.
  ASSERT_TRUE(eventually([&] {
    auto names = event_names();
    return std::count(names.begin(), names.end(), "history-update-payload") >= 2;
  }));
  const auto names = event_names();
  const std::vector<std::string> road{"show-overlay:recording", "recording-ready", "show-overlay:transcribing",
                                      "history-update-payload"};
  size_t at = 0;
  for (size_t r = 0; r < 2; ++r)
    for (const auto& step : road) {
      auto it = std::find(names.begin() + static_cast<long>(at), names.end(), step);
      ASSERT_NE(it, names.end()) << step << " in round " << r << ": " << json(names).dump();
      at = static_cast<size_t>(it - names.begin()) + 1;
    }
  EXPECT_EQ(app.stop(), 0);
}

// The sound server's microphone is idle (a null sink renders in blocks of up to 2 s), so its first
// samples come late after the press; they carry what was said from the press on. A clip played
// from the press and the chord let go as it ends: the pill says that the microphone is starting
// until the samples come, and the recording holds the whole clip.
TEST_F(DesktopDictation, AClipPlayedFromThePressIsRecordedWholeOnAnIdleSource) {
  launch();
  ASSERT_EQ(invoke("initialize_key_synthesis")["status"], 200);
  ASSERT_EQ(invoke("initialize_shortcuts")["status"], 200);
  ASSERT_TRUE(eventually([&] { return logged("Shortcuts initialized successfully"); })) << slurp(log_file);
  listen_as_overlay();
  focus_target(root.path / "typed.txt");
  const std::string clip = (root.path / "clip.wav").string();
  ASSERT_EQ(sh("sox -n -r 48000 -c 2 '" + clip + "' synth 1.2 sine 440 gain -3").first, 0);

  EXPECT_EQ(sh(x("keydown ctrl keydown alt keydown d")).first, 0);
  ASSERT_TRUE(eventually([&] { return logged("Recording requested for binding transcribe"); })) << slurp(log_file);
  ASSERT_EQ(sh(pulse.env() + "paplay --device=" + tivok::test::PulseServer::kMicrophone + " '" + clip +
               "' >/dev/null 2>&1 &")
                .first,
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1400));  // held while the clip plays
  EXPECT_EQ(sh(x("keyup d keyup alt keyup ctrl")).first, 0);
  ASSERT_TRUE(eventually([&] { return logged("Text pasted successfully") || logged("Transcription failed"); },
                         std::chrono::seconds(450)))
      << slurp(log_file);

  // The history entry is written after the paste.
  std::string file;
  ASSERT_TRUE(eventually([&] {
    const auto [rc, out] = sh("sqlite3 '" + (data / "history.db").string() +
                              "' 'SELECT file_name FROM transcription_history ORDER BY id DESC LIMIT 1;'");
    file = out;
    return rc == 0 && !file.empty();
  })) << slurp(log_file);
  const fs::path wav = data / "recordings" / file;
  ASSERT_TRUE(fs::exists(wav)) << wav;
  // The seconds from the clip's first sound to its last in the recording (around it, the sink's
  // silence).
  const std::string loud = sh("python3 -c \"import wave, array; w = wave.open('" + wav.string() +
                              "'); a = array.array('h', w.readframes(w.getnframes())); "
                              "i = [n for n, v in enumerate(a) if abs(v) > 6000]; "
                              "print((i[-1] - i[0]) / w.getframerate() if i else 0)\"")
                               .second;
  EXPECT_GE(std::stod(loud), 1.15) << "of the 1.2 s clip; " << slurp(log_file);

  // The pill was starting, not recording, until the samples came.
  const auto names = event_names();
  const auto shown = std::find(names.begin(), names.end(), "show-overlay:recording");
  ASSERT_NE(shown, names.end()) << json(names).dump();
  EXPECT_NE(std::find(shown, names.end(), "recording-ready"), names.end()) << json(names).dump();
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
