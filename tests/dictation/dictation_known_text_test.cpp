// The dictation road with a model whose text is known in advance: the application built with the
// speech library's test family (tivok-derizur-known-text) on a private desktop with its own sound
// server. The held chord over speech types exactly that text into a focused xterm, and the history
// row holds it; the shipped executable cannot load the same model file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "dictation/known_text_family.h"
#include "startup/dictation_desktop.h"
#include "vocrin/test_family.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace startup_test;

// A model file of the family, found in the models folder as the custom model "known-text".
void write_known_text_model(const fs::path& models) {
  fs::create_directories(models);
  vocrin_test::write_gguf((models / "known-text.gguf").string(), known_text::kArch, [](gguf_context* g) {
    const char* languages[] = {"en"};
    gguf_set_arr_str(g, "general.languages", languages, 1);
  });
}

TEST(KnownTextModel, OnlyTheTestBuildOfTheApplicationLoadsIt) {
  TempDir root;
  write_known_text_model(root.path / "data" / "app.tivok.derizur" / "models");
  const std::string speech = (root.path / "speech.wav").string();
  ASSERT_EQ(sh("sox -n -r 16000 -c 1 -b 16 '" + speech + "' synth 1.5 sine 300 gain -6").first, 0);
  struct Case {
    const char* exe;
    bool transcribes;
  };
  for (const Case& c : {Case{TIVOK_KNOWN_TEXT_EXE, true}, Case{TIVOK_APP_EXE, false}}) {
    SCOPED_TRACE(c.exe);
    tivok::test::ChildOptions options;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.set_env = {{"XDG_RUNTIME_DIR", root.path.string()},
                       {"HOME", root.path.string()},
                       {"XDG_DATA_HOME", (root.path / "data").string()},
                       {"XDG_STATE_HOME", (root.path / "state").string()}};
    tivok::test::Child child(c.exe, {"--transcribe-file", speech, "--model", "known-text", "--json"}, options);
    ASSERT_TRUE(child.started());
    child.read_all();
    const int status = child.wait();
    if (c.transcribes) {
      ASSERT_EQ(status, 0) << child.err;
      EXPECT_EQ(json::parse(child.out)["text"], known_text::kText) << child.out;
    } else {
      EXPECT_NE(status, 0) << child.out;
      EXPECT_NE(child.err.find(std::string("Failed to load ") + known_text::kArch + " model known-text"),
                std::string::npos)
          << child.err;
      EXPECT_EQ(child.out.find(known_text::kText), std::string::npos) << child.out;
    }
  }
}

class KnownTextDesktop : public DictationDesktop {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DictationDesktop::SetUp());
    write_known_text_model(app.data() / "models");
    speech = (root.path / "speech.wav").string();
    ASSERT_EQ(sh("espeak-ng -s 150 -w '" + speech + "' 'this is not what the model will write'").first, 0);
    // Verbatim: the pasted text is the model's own words. Typed, not through the clipboard.
    const json s = json::parse(R"({"settings": {"selected_model": "known-text", "onboarding_completed": true,
        "shortcut_activation": "push_to_talk", "paste_method": "direct", "format_mode": "verbatim",
        "append_trailing_space": false, "vad_enabled": false, "smart_capitalization": false}})");
    std::ofstream(app.data() / "settings_store.json") << s.dump(2);
  }
  void TearDown() override {
    DictationDesktop::TearDown();
    if (xterm > 0) {
      kill(xterm, SIGTERM);
      waitpid(xterm, nullptr, 0);
    }
  }

  // A focused xterm whose shell copies every key it gets into `out` at once.
  void focus_xterm(const fs::path& out) {
    xterm = fork();
    if (xterm == 0) {
      setenv("DISPLAY", desktop.display.c_str(), 1);
      execlp("xterm", "xterm", "-class", "KnownTextTarget", "-e", "sh", "-c",
             ("stty -icanon -echo min 1; exec cat > '" + out.string() + "'").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto window = [&] {
      const std::string ids = sh(x("search --onlyvisible --class KnownTextTarget")).second;
      return ids.substr(0, ids.find('\n'));
    };
    ASSERT_TRUE(eventually([&] { return !window().empty(); }));
    const std::string id = window();
    ASSERT_EQ(sh(x("windowactivate --sync " + id)).first, 0);
    ASSERT_TRUE(eventually([&] { return sh(x("getactivewindow")).second == id; }));
  }

  std::string speech;
  pid_t xterm = -1;
};

TEST_F(KnownTextDesktop, HeldChordTypesTheModelsTextAndStoresIt) {
  ASSERT_NO_FATAL_FAILURE(launch(TIVOK_KNOWN_TEXT_EXE));
  const fs::path out = root.path / "typed.txt";
  focus_xterm(out);

  ASSERT_EQ(sh(x(kChordDown)).first, 0);
  ASSERT_TRUE(eventually([&] { return app.logged("Recording requested for binding transcribe"); }))
      << slurp(app.log_file());
  ASSERT_EQ(pulse.speak(speech), 0);
  ASSERT_EQ(sh(x(kChordUp)).first, 0);
  const auto released = std::chrono::steady_clock::now();
  // The text typed into the xterm is the model's, as the formatter wrote it in the history row.
  std::string pasted;
  const auto typed_text = [&] {
    const std::string typed = slurp(out);
    return !pasted.empty() && typed.size() >= pasted.size() &&
           typed.compare(typed.size() - pasted.size(), pasted.size(), pasted) == 0;
  };
  std::pair<int, std::string> row;
  ASSERT_TRUE(eventually([&] {
    if (app.logged("Transcription failed")) return true;
    row = sh("sqlite3 -separator '|' '" + (app.data() / "history.db").string() +
             "' \"SELECT file_name, transcription_text, COALESCE(post_processed_text, '') FROM transcription_history "
             "ORDER BY id DESC LIMIT 1;\"");
    const size_t second = row.second.rfind('|');
    if (row.first != 0 || second == std::string::npos) return false;
    pasted = row.second.substr(second + 1);
    if (pasted.empty()) pasted = row.second.substr(row.second.find('|') + 1, second - row.second.find('|') - 1);
    return typed_text();
  })) << "typed: '" << slurp(out) << "', stored: " << row.second << "\n" << slurp(app.log_file());
  // Polled every 50 ms: an upper bound; the benchmark has the split.
  std::printf("release to text in the xterm: %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - released).count());
  const size_t bar = row.second.find('|'), second = row.second.find('|', bar + 1);
  EXPECT_EQ(row.second.substr(bar + 1, second - bar - 1), known_text::kText);
  // Verbatim keeps the words; the formatter may only capitalise.
  std::string words = pasted;
  std::transform(words.begin(), words.end(), words.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(words, known_text::kText) << pasted;
  const fs::path wav = app.data() / "recordings" / row.second.substr(0, bar);
  ASSERT_TRUE(fs::exists(wav)) << wav;
  EXPECT_GT(std::stod(sh("soxi -D '" + wav.string() + "'").second), 1.5);

  // The paste-last shortcut types the stored text once more.
  ASSERT_EQ(app.invoke("change_binding", {{"id", "paste_last"}, {"binding", "option+ctrl+l"}})["status"], 200);
  ASSERT_EQ(sh(x("key ctrl+alt+l")).first, 0);
  ASSERT_TRUE(eventually([&] { return slurp(out).find(pasted + pasted) != std::string::npos; }))
      << "typed: '" << slurp(out) << "'\n" << slurp(app.log_file());
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
