#pragma once
// A desktop dictation's start: a private desktop (Xvfb, openbox) with its own sound server, and
// an executable on it whose main window is shown, whose key synthesis and shortcuts are armed and
// whose transcribe shortcut is a chord of its own, as the shortcut editor sets it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "startup/app_session.h"
#include "support/pulse.h"

namespace startup_test {

class DictationDesktop : public testing::Test {
 protected:
  // The chord `launch` binds, as the keys xdotool holds.
  static constexpr const char* kChord = "option+ctrl+d";
  static constexpr const char* kChordDown = "keydown ctrl keydown alt keydown d";
  static constexpr const char* kChordUp = "keyup d keyup alt keyup ctrl";

  void SetUp() override {
    ASSERT_TRUE(desktop.start()) << "Xvfb with openbox did not start";
    std::filesystem::create_directories(root.path / "pulse");
    ASSERT_TRUE(pulse.start(root.path / "pulse")) << "pulseaudio did not start";
  }
  void TearDown() override { app.stop(); }

  // Starts `exe` (with --debug) on the desktop's sound server and brings it to the point where
  // the chord dictates.
  void launch(const std::string& exe) {
    ASSERT_TRUE(app.launch(exe, {"--debug"}, {{"PULSE_SERVER", pulse.server}, {"TIVOK_FAKE_AUDIO", ""}}));
    ASSERT_TRUE(eventually([&] { return app.logged("Main window shown"); })) << slurp(app.log_file());
    ASSERT_TRUE(eventually([&] { return app.listens(); }));
    ASSERT_EQ(app.invoke("initialize_key_synthesis")["status"], 200);
    ASSERT_EQ(app.invoke("initialize_shortcuts")["status"], 200);
    ASSERT_TRUE(eventually([&] { return app.logged("Shortcuts initialized successfully"); })) << slurp(app.log_file());
    ASSERT_EQ(app.invoke("change_binding", {{"id", "transcribe"}, {"binding", kChord}})["status"], 200);
  }

  // An xdotool command line on the desktop.
  std::string x(const std::string& args) const { return "DISPLAY=" + desktop.display + " xdotool " + args; }

  Desktop desktop;
  TempDir root;
  tivok::test::PulseServer pulse;
  AppSession app{desktop, root.path};
};

}  // namespace startup_test
