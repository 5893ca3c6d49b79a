// A dictation on a Wayland session, end to end: the application built with the speech library's
// test family (its model hears a known text) as a native Wayland client of a headless sway, with
// its own sound server. The held chord comes through the GlobalShortcuts portal (the portal of
// the tests, on the application's session bus), the recording through the sound server's
// microphone, and the text lands through the data-control clipboard and the virtual keyboard in
// a native Wayland GTK entry while the recording overlay is shown (a layer surface that leaves
// the focus with the entry); the history row holds it, and the clipboard is given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>

#include "dictation/known_text_family.h"
#include "paste/x_session.h"
#include "startup/app_session.h"
#include "support/pulse.h"
#include "support/sway.h"
#include "support/test_portal.h"
#include "vocrin/test_family.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using startup_test::eventually;
using startup_test::slurp;

class WaylandDictation : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sway.start()) << "sway did not start: " << sway.log();
    fs::create_directories(root.path / "pulse");
    ASSERT_TRUE(pulse.start(root.path / "pulse")) << "pulseaudio did not start";
    fs::create_directories(app.data() / "models");
    vocrin_test::write_gguf((app.data() / "models" / "known-text.gguf").string(), known_text::kArch,
                            [](gguf_context* g) {
                              const char* languages[] = {"en"};
                              gguf_set_arr_str(g, "general.languages", languages, 1);
                            });
    speech = (root.path / "speech.wav").string();
    ASSERT_EQ(startup_test::sh("espeak-ng -s 150 -w '" + speech + "' 'this is not what the model will write'").first, 0);
    // The framework's shortcuts (the portal on Wayland), the default paste through the clipboard.
    app.write_settings({{"selected_model", "known-text"},
                        {"onboarding_completed", true},
                        {"keyboard_implementation", "framework"},
                        {"shortcut_activation", "push_to_talk"},
                        {"format_mode", "verbatim"},
                        {"reliable_paste", true},
                        {"append_trailing_space", false},
                        {"vad_enabled", false},
                        {"smart_capitalization", false}});
    // The application's session bus is the portal's, up before the start, which arms the shortcuts.
    fs::create_directories(root.path / "bus-dir");
    ASSERT_TRUE(portal.start(root.path / "bus-dir")) << "the test portal did not start";
    app.bus_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override {
    app.stop();
    portal.stop();
  }

  std::string wl_paste() { return startup_test::sh(sway.env() + "wl-paste -n").second; }

  tivok::test::SwaySession sway;
  startup_test::TempDir root;
  startup_test::Desktop no_x;  // not started: the application sees no X display
  startup_test::AppSession app{no_x, root.path};
  tivok::test::PulseServer pulse;
  tivok::test::TestPortal portal;
  tivok::testing::PasteTarget target;
  std::string speech;
};

TEST_F(WaylandDictation, HeldPortalChordPastesTheModelsTextIntoAWaylandEntry) {
  const std::string socket = (sway.runtime_dir / sway.display).string();
  ASSERT_TRUE(app.launch(TIVOK_KNOWN_TEXT_EXE, {"--debug"},
                         {{"DISPLAY", ""},
                          {"WAYLAND_DISPLAY", socket},
                          {"GDK_BACKEND", "wayland"},
                          {"PULSE_SERVER", pulse.server},
                          {"TIVOK_FAKE_AUDIO", ""}}));
  ASSERT_TRUE(app.shown()) << slurp(app.log_file());
  // The main window goes to the scratchpad, so that the entry fills the output and a screenshot
  // shows the overlay against a still background.
  std::vector<std::string> names;
  ASSERT_TRUE(eventually([&] { return (names = sway.windows().names).size() == 1; })) << names.size() << " windows";
  ASSERT_EQ(sway.swaymsg("'[title=\"^" + names[0] + "$\"] move scratchpad'").first, 0) << names[0];
  // The virtual keyboard first: a window gets the keyboard focus only from a seat with a keyboard.
  ASSERT_EQ(app.invoke("initialize_key_synthesis")["status"], 200) << slurp(app.log_file());
  ASSERT_TRUE(target.start(TIVOK_PASTE_TARGET_EXE, {{"XDG_RUNTIME_DIR", sway.runtime_dir.string()},
                                                    {"WAYLAND_DISPLAY", sway.display},
                                                    {"GDK_BACKEND", "wayland"}}));
  ASSERT_TRUE(target.wait_line("focused")) << sway.log();
  // Something of the user's on the clipboard, which the paste must give back.
  std::ofstream(root.path / "clip.txt") << "the user's own clipboard";
  startup_test::sh(sway.env() + "wl-copy < '" + (root.path / "clip.txt").string() + "' >/dev/null 2>&1");
  ASSERT_TRUE(eventually([&] { return wl_paste() == "the user's own clipboard"; }));

  ASSERT_EQ(app.invoke("initialize_shortcuts")["status"], 200);
  ASSERT_TRUE(eventually([&] { return app.logged("Shortcuts initialized successfully"); })) << slurp(app.log_file());
  ASSERT_EQ(app.invoke("change_binding", {{"id", "transcribe"}, {"binding", "option+ctrl+d"}})["status"], 200);
  std::string session, id;
  ASSERT_TRUE(portal.wait_trigger("CTRL+ALT+d", &session, &id)) << slurp(app.log_file());
  EXPECT_TRUE(app.logged("global shortcuts through the desktop portal")) << slurp(app.log_file());

  // The output before the overlay is up, to see it drawn against.
  const auto before = sway.screenshot();
  ASSERT_TRUE(before) << "grim took no picture";
  portal.send("Activated", session, id);
  ASSERT_TRUE(eventually([&] { return app.logged("Recording requested for binding transcribe"); }))
      << slurp(app.log_file());
  ASSERT_TRUE(eventually([&] { return app.logged("Microphone is receiving samples; recording is ready"); }))
      << slurp(app.log_file());
  // The overlay is drawn at the bottom centre of the output (the recording pill, 256 x 50), and
  // the entry keeps the focus: sway has no rule for it, so an ordinary window would have taken it.
  const tivok::test::Box pill{(1024 - 256) / 2, 768 - 50 - 15, 256, 50};
  long changed = 0;
  EXPECT_TRUE(eventually([&] {
    const auto now = sway.screenshot();
    if (!now) return false;
    changed = 0;
    for (int y = pill.y; y < pill.y + pill.height; ++y)
      for (int x = pill.x; x < pill.x + pill.width; ++x)
        if (!std::equal(now->at(x, y), now->at(x, y) + 3, before->at(x, y))) ++changed;
    return changed > pill.width * pill.height / 4;
  })) << changed << " pixels of " << pill << " changed\n" << slurp(app.log_file());
  const tivok::test::WindowTree shown = sway.windows();
  EXPECT_EQ(shown.focused, "Paste target");
  EXPECT_EQ(std::count(shown.names.begin(), shown.names.end(), "Recording"), 0) << "a layer surface, not a window";
  EXPECT_TRUE(app.logged("window Recording is a panel of the layer shell")) << slurp(app.log_file());
  ASSERT_EQ(pulse.speak(speech), 0);
  portal.send("Deactivated", session, id);

  std::string pasted;
  ASSERT_TRUE(eventually(
      [&] {
        if (app.logged("Transcription failed") || app.logged("Failed to paste transcription")) return true;
        if (!app.logged("Text pasted successfully")) return false;
        const auto row = startup_test::sh("sqlite3 '" + (app.data() / "history.db").string() +
                                          "' \"SELECT COALESCE(NULLIF(post_processed_text, ''), transcription_text) "
                                          "FROM transcription_history ORDER BY id DESC LIMIT 1;\"");
        pasted = row.second;
        return row.first == 0 && !pasted.empty();
      },
      std::chrono::seconds(300)))
      << slurp(app.log_file());
  ASSERT_FALSE(app.logged("Failed to paste transcription")) << slurp(app.log_file());
  std::string words = pasted;
  std::transform(words.begin(), words.end(), words.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(words, known_text::kText) << "the history row";
  EXPECT_TRUE(target.wait_text(pasted)) << "the entry holds '" << target.last_text << "'";
  EXPECT_FALSE(app.logged("typing the text instead")) << "pasted through the clipboard\n" << slurp(app.log_file());
  // Read once the paste settled: every read of ours would count as the target's and keep the
  // reads from going quiet.
  EXPECT_TRUE(eventually([&] { return app.logged("[reliable-paste] restored previous clipboard"); }))
      << slurp(app.log_file());
  EXPECT_EQ(wl_paste(), "the user's own clipboard");
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
