// The Files page's two ways in for a file, in the real executable on a private desktop (Xvfb,
// openbox, a D-Bus session) with a tiny speech model: the GTK file chooser that the page's open
// dialog shows, answered by typing the path, and a file dropped on the main window by a drag
// source of our own, which the page hands to the transcription; the same drop forged by a client
// that is no user's drag is refused.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "startup/app_session.h"
#include "whisper/tiny_whisper.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using startup_test::eventually;
using startup_test::sh;
using startup_test::slurp;

class FilesDesktop : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.start()) << "Xvfb did not start";
    ASSERT_TRUE(app.add_model(whisper_test::write_model("tiny-whisper-files-" + std::to_string(getpid()) + ".gguf"),
                              "tiny-whisper.gguf"));
    // Outside the data folder, so that only the user's choice opens it to the file commands.
    fs::create_directories(root.path / "recordings");
    speech = (root.path / "recordings" / "interview.wav").string();
    ASSERT_EQ(sh("sox -n -r 16000 -c 1 -b 16 '" + speech + "' synth 3 sine 300 gain -6").first, 0);
    json s = {{"settings", {{"selected_model", "tiny-whisper"}, {"onboarding_completed", true}, {"format_mode", "verbatim"}}}};
    std::ofstream(app.data() / "settings_store.json") << s.dump(2);
    ASSERT_TRUE(app.launch(TIVOK_APP_EXE, {"--debug"}));
    ASSERT_TRUE(eventually([&] { return app.logged("Main window shown"); })) << slurp(app.log_file());
    ASSERT_TRUE(eventually([&] { return app.listens(); }));
  }
  void TearDown() override {
    if (app.session > 0) EXPECT_EQ(app.stop(), 0);
  }

  std::string x(const std::string& args) { return sh("DISPLAY=" + desktop.display + " " + args).second; }
  // The first visible window of that exact title, or empty.
  std::string window(const std::string& title) {
    const std::string ids = x("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    return ids.substr(0, ids.find('\n'));
  }
  // A command as the main window's page sends it, without a read limit: a dialog waits for the user.
  json invoke(const std::string& command, const json& args) { return app.invoke(command, args, "main", std::chrono::hours(1)); }
  // The file commands refuse a path the user did not choose.
  bool granted(const std::string& path) {
    const json r = invoke("read_text_file", {{"path", path}});
    return r["status"] == 422 && r["body"]["error"].get<std::string>().find("not chosen by the user") == std::string::npos;
  }
  // Asks for a dialog as the page does, waits for its window, then quits the application with
  // SIGTERM: the dialog closes, the question is answered, and the application ends cleanly.
  void quit_while_open(const std::string& command, const json& args, const std::string& title) {
    auto answer = std::async(std::launch::async, [&] { return invoke(command, args); });
    ASSERT_TRUE(eventually([&] { return !window(title).empty(); })) << slurp(app.log_file());
    app.signal(SIGTERM);
    std::optional<int> status;
    if (!eventually([&] { return (status = app.exited()).has_value(); })) {
      app.stop(SIGKILL);
      FAIL() << "the application did not end while the dialog was open\n" << slurp(app.log_file());
    }
    EXPECT_EQ(*status, 0) << slurp(app.log_file());
    EXPECT_TRUE(eventually([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  }
  size_t count(const std::string& text) {
    const std::string log = slurp(app.log_file());
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  startup_test::Desktop desktop;
  startup_test::TempDir root;
  startup_test::AppSession app{desktop, root.path};
  std::string speech;
};

// Off until a fault is found: now and then the chooser stays open after the path and Return (seen
// with the path typed and with it pasted).
TEST_F(FilesDesktop, DISABLED_TheChosenFileIsGrantedAndTranscribed) {
  ASSERT_FALSE(granted(speech));
  // The page's open dialog: one file, its filter of audio and video.
  const json open_args = json::parse(R"({"multiple":false,"directory":false,"filters":[{"name":"Audio and video",
      "extensions":["m4a","mp3","wav","aac","aiff","caf","flac","mp4","mov","m4v"]}]})");
  auto answer = std::async(std::launch::async, [&] { return invoke("plugin:dialog|open", open_args); });
  std::string chooser;
  ASSERT_TRUE(eventually([&] { return !(chooser = window("Open")).empty(); })) << slurp(app.log_file());
  // Keys go to the focused window: they are sent once the chooser has the focus.
  x("xdotool windowactivate " + chooser);
  ASSERT_TRUE(eventually([&] { return x("xdotool getwindowfocus") == chooser; })) << x("xdotool getwindowfocus");
  // Ctrl+L opens the location field. The path goes in whole, from the clipboard: typed key by key,
  // the field's completion, which arrives whenever a folder has been read, can splice a stale
  // suggestion into it.
  const std::string display = "export DISPLAY=" + desktop.display + "; ";
  sh(display + "printf %s '" + speech + "' | xclip -selection clipboard -loops 2 >/dev/null 2>&1 &");
  ASSERT_TRUE(eventually([&] { return sh(display + "xclip -o -selection clipboard 2>/dev/null").second == speech; }));
  x("xdotool key --clearmodifiers ctrl+l ctrl+v");
  // Return opens the file; one that closes a suggestion list instead is followed by another.
  const auto answered = [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  ASSERT_TRUE(eventually([&] {
    if (answered()) return true;
    x("xdotool key --clearmodifiers Return");
    return eventually(answered, std::chrono::seconds(15));
  })) << "the chooser is still open\n" << slurp(app.log_file());
  const json chosen = answer.get();
  ASSERT_EQ(chosen, (json{{"status", 200}, {"body", speech}})) << slurp(app.log_file());
  EXPECT_TRUE(window("Open").empty());
  EXPECT_TRUE(granted(speech));

  const json result = invoke("transcribe_file", {{"path", speech}, {"speakers", nullptr}});
  ASSERT_EQ(result["status"], 200) << result.dump();
  ASSERT_TRUE(result["body"].is_array());
  for (const auto& s : result["body"]) EXPECT_TRUE(s["speaker"].is_null()) << s;
  EXPECT_TRUE(app.logged("Transcribed a 3s file in 1 pieces")) << slurp(app.log_file());
}

TEST_F(FilesDesktop, QuittingClosesAnOpenFileChooser) {
  quit_while_open("plugin:dialog|open", {{"multiple", false}, {"directory", false}}, "Open");
}

TEST_F(FilesDesktop, QuittingClosesThePrintDialog) {
  quit_while_open("print_window", json::object(), "Print");
}

TEST_F(FilesDesktop, QuittingClosesAnOpenQuestion) {
  quit_while_open("plugin:dialog|ask", {{"message", "Delete the recording?"}, {"title", "Delete Recording"}}, "Delete Recording");
}

TEST_F(FilesDesktop, AFileDroppedOnTheWindowIsTranscribedByThePage) {
  // The page stands and hears the backend's events before it is sent to the Files section.
  ASSERT_TRUE(eventually([&] { return app.logged("Window main listens for events"); })) << slurp(app.log_file());
  ASSERT_TRUE(eventually([&] { return app.logged("Command get_tivok_stats from main"); })) << slurp(app.log_file());
  ASSERT_EQ(sh(app.env() + "'" + std::string(TIVOK_APP_EXE) + "' tivok://open/files").first, 0);
  ASSERT_TRUE(eventually([&] { return app.logged("Command diarize_status from main"); })) << slurp(app.log_file());
  std::string main;
  ASSERT_TRUE(eventually([&] { return !(main = window("Tivok Derizur")).empty(); }));
  ASSERT_FALSE(granted(speech));
  EXPECT_EQ(count("Command transcribe_file from main"), 0u);

  // A file manager's list: a comment, the file, a link that is not a local file, and a file that
  // is not there yet.
  const std::string later = (root.path / "recordings" / "later.wav").string();
  const std::string list =
      "# dragged\r\nfile://" + speech + "\r\nhttps://example.invalid/a.wav\r\nfile://" + later + "\r\n";
  // The same drop, sent by a client as no user's drag: refused, and nothing granted.
  const auto forged = sh(app.env() + "'" + std::string(XDND_SOURCE) + "' --forged " + main + " '" + list + "' 2>&1");
  EXPECT_NE(forged.first, 0) << forged.second;
  ASSERT_TRUE(eventually([&] { return app.logged("Refused a file drop on window main"); })) << slurp(app.log_file());
  EXPECT_FALSE(granted(speech));
  EXPECT_EQ(count("Command transcribe_file from main"), 0u);

  const auto dropped = sh(app.env() + "'" + std::string(XDND_SOURCE) + "' " + main + " '" + list + "' 2>&1");
  ASSERT_EQ(dropped.first, 0) << dropped.second << slurp(app.log_file());
  ASSERT_TRUE(eventually([&] { return app.logged("Command transcribe_file from main"); })) << slurp(app.log_file());
  EXPECT_TRUE(eventually([&] { return app.logged("Transcribed a 3s file in 1 pieces"); }, std::chrono::seconds(450)))
      << slurp(app.log_file());
  EXPECT_TRUE(granted(speech));
  EXPECT_EQ(count("Command transcribe_file from main"), 1u) << "one drop, one transcription";
  // A name of the drop that led nowhere grants nothing, also once a file is put there.
  std::ofstream(later) << "later";
  const json read_later = invoke("read_text_file", {{"path", later}});
  EXPECT_EQ(read_later["status"], 422) << read_later.dump();
  EXPECT_NE(read_later.dump().find("not chosen by the user"), std::string::npos) << read_later.dump();
}

}  // namespace
