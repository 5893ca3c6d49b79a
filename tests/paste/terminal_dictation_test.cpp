// A dictation into a terminal with the default paste method: the application built with the
// speech library's test family (its model hears a known text) on a private desktop with its own
// sound server, a VTE terminal (lxterminal) and an xterm with the focus. Ctrl+V is a control
// character there; the text must land exactly, through the clipboard, and a screenshot of the
// terminal goes to build/ui-evidence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "dictation/known_text_family.h"
#include "startup/app_session.h"
#include "support/pulse.h"
#include "vocrin/test_family.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace startup_test;

class TerminalDictation : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.start()) << "Xvfb did not start";
    fs::create_directories(root.path / "pulse");
    ASSERT_TRUE(pulse.start(root.path / "pulse")) << "pulseaudio did not start";
    fs::create_directories(app.data() / "models");
    vocrin_test::write_gguf((app.data() / "models" / "known-text.gguf").string(), known_text::kArch,
                            [](gguf_context* g) {
                              const char* languages[] = {"en"};
                              gguf_set_arr_str(g, "general.languages", languages, 1);
                            });
    speech = (root.path / "speech.wav").string();
    ASSERT_EQ(sh("espeak-ng -s 150 -w '" + speech + "' 'this is not what the model will write'").first, 0);
    // The paste method is left at its default, Ctrl+V through the clipboard.
    app.write_settings({{"selected_model", "known-text"},
                        {"onboarding_completed", true},
                        {"format_mode", "verbatim"},
                        {"reliable_paste", true},
                        {"append_trailing_space", false},
                        {"vad_enabled", false},
                        {"smart_capitalization", false}});
  }
  void TearDown() override {
    app.stop();
    for (pid_t p : terminals) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
  }

  std::string x(const std::string& args) const { return "DISPLAY=" + desktop.display + " xdotool " + args; }

  // A focused terminal whose shell echoes what it gets and copies it into `out`.
  void focus_terminal(const std::string& program, const fs::path& out) {
    const std::string script = "stty -icanon min 1; exec cat > '" + out.string() + "'";
    const pid_t p = fork();
    if (p == 0) {
      setenv("DISPLAY", desktop.display.c_str(), 1);
      if (program == "lxterminal")
        execlp("lxterminal", "lxterminal", "--no-remote", "--geometry=90x12", "-e", ("sh -c \"" + script + "\"").c_str(),
               static_cast<char*>(nullptr));
      else
        execlp(program.c_str(), program.c_str(), "-geometry", "90x12", "-e", "sh", "-c", script.c_str(),
               static_cast<char*>(nullptr));
      _exit(127);
    }
    terminals.push_back(p);
    std::string id;
    ASSERT_TRUE(eventually([&] {
      id = sh(x("search --onlyvisible --pid " + std::to_string(p))).second;
      return !id.empty();
    }));
    id = id.substr(0, id.find('\n'));
    ASSERT_EQ(sh(x("windowactivate --sync " + id)).first, 0);
    ASSERT_TRUE(eventually([&] { return sh(x("getactivewindow")).second == id; }));
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
    window = id;
  }

  // One dictation started and stopped by the toggle signal; the pasted text from the history row.
  std::string dictate(size_t round) {
    EXPECT_EQ(app.signal(SIGUSR2), 0);
    EXPECT_TRUE(eventually([&] {
      return app.logged("Microphone is receiving samples; recording is ready", round);
    })) << slurp(app.log_file());
    EXPECT_EQ(pulse.speak(speech), 0);
    EXPECT_EQ(app.signal(SIGUSR2), 0);
    std::string pasted;
    EXPECT_TRUE(eventually(
        [&] {
          if (app.logged("Transcription failed")) return true;
          if (!app.logged("Text pasted successfully", round) && !app.logged("Failed to paste transcription"))
            return false;
          const auto row = sh("sqlite3 '" + (app.data() / "history.db").string() +
                              "' \"SELECT COALESCE(NULLIF(post_processed_text, ''), transcription_text) FROM "
                              "transcription_history ORDER BY id DESC LIMIT 1;\"");
          pasted = row.second;
          return row.first == 0 && !pasted.empty();
        },
        std::chrono::seconds(300)))
        << slurp(app.log_file());
    EXPECT_FALSE(app.logged("Failed to paste transcription")) << slurp(app.log_file());
    return pasted;
  }

  Desktop desktop;
  TempDir root;
  tivok::test::PulseServer pulse;
  AppSession app{desktop, root.path};
  std::string speech;
  std::vector<pid_t> terminals;
  std::string window;
};

TEST_F(TerminalDictation, TheTextLandsInTheTerminalThroughTheClipboard) {
  ASSERT_TRUE(app.launch(TIVOK_KNOWN_TEXT_EXE, {"--debug"}, {{"PULSE_SERVER", pulse.server}, {"TIVOK_FAKE_AUDIO", ""}}));
  ASSERT_TRUE(app.shown()) << slurp(app.log_file());
  ASSERT_EQ(app.invoke("initialize_key_synthesis")["status"], 200);
  size_t round = 0;
  for (const char* program : {"lxterminal", "xterm"}) {
    SCOPED_TRACE(program);
    ++round;
    const fs::path out = root.path / (std::string("typed-") + program + ".txt");
    focus_terminal(program, out);
    const std::string pasted = dictate(round);
    std::string words = pasted;
    std::transform(words.begin(), words.end(), words.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(words, known_text::kText);
    // Exactly the text: no ^V, no NUL bytes, nothing typed instead.
    EXPECT_TRUE(eventually([&] { return slurp(out) == pasted; })) << "typed: '" << slurp(out) << "'";
    EXPECT_FALSE(app.logged("typing the text instead")) << slurp(app.log_file());
    const fs::path shots = fs::path(TIVOK_BINARY_DIR) / "ui-evidence";
    fs::create_directories(shots);
    const std::string shot = (shots / (std::string("terminal-dictation-") + program + ".png")).string();
    EXPECT_EQ(sh("DISPLAY=" + desktop.display + " import -window " + window + " '" + shot + "'").first, 0);
  }
  EXPECT_TRUE(app.logged("The focused window (\"Lxterminal\") pastes with CtrlShiftV"));
  EXPECT_TRUE(app.logged("The focused window (\"XTerm\") pastes with ShiftInsert from the primary selection"));
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
