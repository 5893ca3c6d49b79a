// A Wayland compositor with a seat and nothing else (as GNOME offers neither data-control nor a
// virtual keyboard): the Wayland engines say why they cannot work; keys go through the remote
// desktop portal where one answers (the portal of the tests on a private bus), and otherwise a
// paste fails with both reasons instead of dropping the text.
#include <gtest/gtest.h>
#include <wayland-server.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "clipboard.h"
#include "input/key_synth_handle.h"
#include "paste_fixture.h"
#include "platform/key_synth.h"
#include "platform/pasteboard.h"
#include "platform/session.h"
#include "support/bare_compositor.h"
#include "support/temp_dir.h"
#include "support/test_portal.h"

namespace tivok::testing {
namespace {

using tivok::test::BareCompositor;

TEST(WaylandBareCompositor, TheEnginesNameTheMissingProtocol) {
  BareCompositor c;
  ASSERT_TRUE(c.ok());
  auto synth = platform::make_wayland_key_synth(c.socket().c_str());
  ASSERT_FALSE(synth.ok());
  EXPECT_EQ(synth.error().rfind(platform::kCannotPasteHere, 0), 0u) << synth.error();
  EXPECT_NE(synth.error().find("zwp_virtual_keyboard_manager_v1"), std::string::npos) << synth.error();
  auto board = platform::make_wayland_pasteboard(c.socket().c_str());
  ASSERT_FALSE(board.ok());
  EXPECT_NE(board.error().find("zwlr_data_control_manager_v1"), std::string::npos) << board.error();
}

// The session of this process is the bare compositor's, without an X display.
class WaylandWithoutVirtualKeyboard : public PasteFixture {
 protected:
  void SetUp() override {
    PasteFixture::SetUp();
    ASSERT_TRUE(compositor.ok());
    setenv("WAYLAND_DISPLAY", compositor.socket().c_str(), 1);
    const char* x = std::getenv("DISPLAY");
    saved_x = x ? x : "";
    unsetenv("DISPLAY");
  }
  void TearDown() override {
    unsetenv("WAYLAND_DISPLAY");
    if (!saved_x.empty()) setenv("DISPLAY", saved_x.c_str(), 1);
    PasteFixture::TearDown();
  }
  BareCompositor compositor;
  std::string saved_x;
  tivok::test::TempDir bus_dir;
  tivok::test::TestPortal portal;
};

TEST_F(WaylandWithoutVirtualKeyboard, EveryPasteFailsWithTheReason) {
  ASSERT_TRUE(portal.start(bus_dir.path, /*with_portal=*/false));  // a session bus without a portal
  EXPECT_FALSE(platform::make_session_pasteboard().ok());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = initialize_key_synthesis(app, [] { return platform::make_session_key_synth(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(platform::kCannotPasteHere, 0), 0u) << r.error();
    EXPECT_NE(r.error().find("zwp_virtual_keyboard_manager_v1"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("the remote desktop portal: "), std::string::npos) << r.error();
  }
  for (PasteMethod m : {PasteMethod::CtrlV, PasteMethod::Direct}) {
    set_settings([m](AppSettings& s) { s.paste_method = m; });
    auto pasted = on_main([&] { return paste_text("lost words", app); });
    ASSERT_FALSE(pasted.ok());
    EXPECT_NE(pasted.error().find(platform::kCannotPasteHere), std::string::npos) << pasted.error();
  }
}

using Key = tivok::test::TestPortal::Key;

// The session's engine is the portal's keyboard: the chords go as evdev key codes, typed text as
// keysyms, after one session with the keyboard device was started.
TEST_F(WaylandWithoutVirtualKeyboard, KeysGoThroughTheRemoteDesktopPortal) {
  ASSERT_TRUE(portal.start(bus_dir.path));
  ASSERT_TRUE(initialize_key_synthesis(app, [] { return platform::make_session_key_synth(); }).ok());
  EXPECT_EQ(portal.remote_calls(), (std::vector<std::string>{"CreateSession", "SelectDevices types=1", "Start"}));
  set_settings([](AppSettings& s) { s.paste_method = PasteMethod::CtrlV; });
  ASSERT_TRUE(on_main([&] { return paste_text("a", app); }).ok());
  set_settings([](AppSettings& s) { s.paste_method = PasteMethod::Direct; });
  ASSERT_TRUE(on_main([&] { return paste_text("Zürich ✓ 東京", app); }).ok());
  // Nobody read the (fake) clipboard after the chord, so the text was typed as well.
  const std::vector<Key> chord = {{"keycode", 29, 1}, {"keycode", 47, 1}, {"keycode", 47, 0}, {"keycode", 29, 0},
                                  {"keysym", 0x61, 1},  {"keysym", 0x61, 0}};
  std::vector<Key> typed;
  for (int32_t sym : {0x5a, 0xfc, 0x72, 0x69, 0x63, 0x68, 0x20, 0xaf3 /* checkmark */, 0x20, 0x1006771, 0x1004eac})
    for (uint32_t state : {1u, 0u}) typed.push_back({"keysym", sym, state});
  std::vector<Key> expected = chord;
  expected.insert(expected.end(), typed.begin(), typed.end());
  ASSERT_TRUE(portal.wait_keys(expected.size()));
  EXPECT_EQ(portal.keys(), expected);
  EXPECT_EQ(portal.refused_keys(), 0u) << "every key went to the started session";
}

// A portal that starts without the keyboard, whose user declines, or that names its session in a
// text that is no object path: no engine, and the reason.
TEST_F(WaylandWithoutVirtualKeyboard, ARefusedRemoteDesktopIsTheReason) {
  struct Case {
    uint32_t response, devices;
    bool not_a_path;
    const char* reason;
  } cases[] = {{1, 1, false, "the user declined the remote control of the keyboard (Start)"},
               {0, 2, false, "the remote desktop portal granted no keyboard"},
               {0, 1, true, "the remote desktop portal gave no session"}};
  ASSERT_TRUE(portal.start(bus_dir.path));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    portal.start_response = c.response;
    portal.granted_devices = c.devices;
    portal.session_not_a_path = c.not_a_path;
    auto synth = platform::make_session_key_synth();
    ASSERT_FALSE(synth.ok());
    EXPECT_EQ(synth.error().rfind(platform::kCannotPasteHere, 0), 0u) << synth.error();
    EXPECT_NE(synth.error().find(c.reason), std::string::npos) << synth.error();
  }
}

}  // namespace
}  // namespace tivok::testing
