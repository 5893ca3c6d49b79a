// A voice memo in the real executable on a private desktop (Xvfb, openbox, a D-Bus session) with
// the fake microphone and a tiny speech model: start, live text, stop and collect through the
// interface transport, then a round through the tray's memo items clicked on the session bus.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "startup/app_session.h"
#include "whisper/tiny_whisper.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using startup_test::eventually;
using startup_test::sh;
using startup_test::slurp;

class MemoDesktop : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.start()) << "Xvfb did not start";
    ASSERT_TRUE(app.add_model(whisper_test::write_model("tiny-whisper-memo-" + std::to_string(getpid()) + ".gguf"),
                              "tiny-whisper.gguf"));
    // A 3 s remark and a pause: one live piece, cut when the pause has lasted 1.6 s.
    speech = (root.path / "speech.wav").string();
    ASSERT_EQ(sh("sox -n -r 16000 -c 1 -b 16 '" + speech + "' synth 3 sine 300 gain -6 : synth 3 sine 300 vol 0").first,
              0);
    app.write_settings({{"selected_model", "tiny-whisper"},
                        {"onboarding_completed", true},
                        {"show_tray_icon", true},
                        {"format_mode", "verbatim"}});
  }

  void launch() {
    ASSERT_TRUE(app.launch(TIVOK_APP_EXE, {"--debug"}, {{"TIVOK_FAKE_AUDIO", speech}}));
    ASSERT_TRUE(app.shown()) << slurp(app.log_file());
  }
  json invoke(const std::string& command, const json& args = json::object()) { return app.invoke(command, args); }
  json status() { return invoke("memo_status")["body"]; }
  bool phase_is(const std::string& phase) { return status()["phase"] == phase; }
  void click(const std::string& label) {
    auto r = app.tray.click(label);
    ASSERT_EQ(r.first, 0) << r.second;
  }

  startup_test::Desktop desktop;
  startup_test::TempDir root;
  startup_test::AppSession app{desktop, root.path};
  std::string speech;
};

TEST_F(MemoDesktop, RecordsTranscribesLiveAndHandsOverTheTranscript) {
  launch();
  EXPECT_EQ(invoke("memo_status"),
            json::parse(R"({"status":200,"body":{"phase":"idle","secs":0,"limit_secs":10800,"hit_limit":false,
                            "live_count":0,"error":null}})"));
  EXPECT_EQ(invoke("retry_memo"), json::parse(R"({"status":422,"body":{"error":"nothing-to-retry"}})"));
  ASSERT_EQ(invoke("start_memo"), json::parse(R"({"status":200,"body":null})"));
  EXPECT_EQ(invoke("start_memo"), json::parse(R"({"status":422,"body":{"error":"busy-dictating"}})"));
  EXPECT_EQ(status()["phase"], "recording");

  // The random model's text of the remark arrives while the memo still records.
  ASSERT_TRUE(eventually([&] { return status()["live_count"] == 1; }, std::chrono::seconds(450)))
      << status().dump() << slurp(app.log_file());
  const json live = invoke("memo_text", {{"from", 0}})["body"];
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(invoke("memo_text", {{"from", 1}})["body"], json::array());

  ASSERT_EQ(invoke("stop_memo"), json::parse(R"({"status":200,"body":null})"));
  ASSERT_TRUE(eventually([&] { return phase_is("done"); }, std::chrono::seconds(450))) << status().dump();
  EXPECT_TRUE(app.logged("Voice memo of ")) << slurp(app.log_file());
  EXPECT_GE(status()["secs"].get<int>(), 4);
  const json result = invoke("take_memo_result")["body"];
  ASSERT_EQ(result.size(), 1u) << result.dump();
  EXPECT_EQ(result[0]["start_secs"], 0.0);
  EXPECT_EQ(result[0]["text"], live[0]) << "the live piece is the transcript";
  EXPECT_TRUE(result[0]["speaker"].is_null());
  EXPECT_EQ(invoke("take_memo_result")["body"], json::array());
  EXPECT_TRUE(fs::is_empty(app.data() / "memos")) << "the safety copy is gone once the transcript is made";

  // Printing the transcript opens the print dialog over the main window; Escape closes it.
  ASSERT_EQ(invoke("print_window"), json::parse(R"({"status":200,"body":null})"));
  std::string dialog;
  ASSERT_TRUE(eventually([&] {
    dialog = desktop.sh("xdotool search --onlyvisible --name '^Print$'").second;
    return !dialog.empty();
  })) << slurp(app.log_file());
  dialog = dialog.substr(0, dialog.find('\n'));
  // A key that comes before the dialog takes keys is lost: Escape again until it has closed.
  const auto print_closed = [&] { return desktop.sh("xdotool search --onlyvisible --name '^Print$'").second.empty(); };
  ASSERT_TRUE(eventually([&] {
    if (print_closed()) return true;
    desktop.sh("xdotool windowactivate --sync " + dialog + " key Escape");
    return eventually(print_closed, std::chrono::seconds(10));
  }));

  // The tray: "Record Voice Memo" starts a memo (of the silence after the remark), the menu then
  // offers "Stop Voice Memo", which stops it.
  ASSERT_TRUE(eventually([&] { return !app.tray.find(app.app).empty() && app.tray.item_id("Record Voice Memo") > 0; },
                         std::chrono::seconds(60)))
      << (app.tray.name.empty() ? "no tray item" : app.tray.layout());
  click("Record Voice Memo");
  ASSERT_TRUE(eventually([&] { return phase_is("recording"); })) << status().dump() << slurp(app.log_file());
  ASSERT_TRUE(eventually([&] { return app.tray.item_id("Stop Voice Memo") > 0; })) << app.tray.layout();
  EXPECT_LT(app.tray.item_id("Record Voice Memo"), 0);
  click("Stop Voice Memo");
  // The tray's memo shows the Files page, which takes the result itself once it is done: the memo
  // has ended at "done", or at "idle" when the page was first.
  std::string phase;
  ASSERT_TRUE(eventually([&] {
    phase = status()["phase"];
    return phase == "done" || phase == "idle";
  }, std::chrono::seconds(450))) << status().dump();
  if (phase == "done") EXPECT_EQ(invoke("take_memo_result")["body"], json::array()) << "silence leaves no text";
  ASSERT_TRUE(eventually([&] { return app.tray.item_id("Record Voice Memo") > 0; })) << app.tray.layout();
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
