// The key monitor on a real X server: XInput2 raw events from xdotool's XTest presses, the
// grab of a blocked chord against a focused xev window, and grabs held by other clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kelvo_keys/hotkey_manager.h"
#include "x_session.h"
// Last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kelvo {
namespace {

using testing::run;
using M = Modifiers;
namespace keys = platform::keys;

KeyboardEvent mod_change(uint32_t changed, uint32_t state, bool down) {
  return {KeyboardEventKind::ModifierChange, Modifiers(changed), Modifiers(state), down, std::nullopt};
}
KeyboardEvent key_change(uint32_t state, bool down, Key key) {
  return {KeyboardEventKind::KeyChange, std::nullopt, Modifiers(state), down, key};
}

// Presses by key code through XTest (xdotool adds Shift for keysyms it finds on a shifted level).
struct XTestKeys {
  Display* dpy = XOpenDisplay(nullptr);
  ~XTestKeys() {
    if (dpy) XCloseDisplay(dpy);
  }
  void key(const char* name, bool down) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XStringToKeysym(name)), down ? True : False, CurrentTime);
    XSync(dpy, False);
  }
};

struct X11Keys : ::testing::Test {
  testing::XSession x;
  std::shared_ptr<keys::KeyEventSource> src;

  void SetUp() override {
    ASSERT_TRUE(x.start()) << "Xvfb did not start";
    src = keys::make_x11_key_event_source();
  }
  std::unique_ptr<KeyboardListener> listen(std::shared_ptr<BlockedHotkeys> blocked = nullptr) {
    auto l = spawn_event_tap_thread(std::move(blocked), src);
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().message());
    return l.ok() ? std::move(l).value() : nullptr;
  }
  static std::vector<KeyboardEvent> take(KeyboardListener& l, size_t n) {
    std::vector<KeyboardEvent> out;
    while (out.size() < n) {
      auto e = l.recv_for(std::chrono::seconds(30));
      if (!std::holds_alternative<KeyboardEvent>(e)) break;
      out.push_back(std::get<KeyboardEvent>(e));
    }
    return out;
  }
};

TEST_F(X11Keys, ReportsXdotoolPressesWithSides) {
  auto l = listen();
  ASSERT_TRUE(l);
  ASSERT_EQ(run({"xdotool", "keydown", "Control_L", "keydown", "space", "keyup", "space", "keyup", "Control_L"}), 0);
  EXPECT_EQ(take(*l, 4), (std::vector<KeyboardEvent>{
                             mod_change(M::CTRL_LEFT, M::CTRL_LEFT, true),
                             key_change(M::CTRL_LEFT, true, Key::Space),
                             key_change(M::CTRL_LEFT, false, Key::Space),
                             mod_change(M::CTRL_LEFT, 0, false),
                         }));
  XTestKeys t;
  for (const char* step : {"+Shift_R", "+Super_L", "+F5", "-F5", "-Shift_R", "-Super_L"}) t.key(step + 1, step[0] == '+');
  EXPECT_EQ(take(*l, 6), (std::vector<KeyboardEvent>{
                             mod_change(M::SHIFT_RIGHT, M::SHIFT_RIGHT, true),
                             mod_change(M::CMD_LEFT, M::SHIFT_RIGHT | M::CMD_LEFT, true),
                             key_change(M::SHIFT_RIGHT | M::CMD_LEFT, true, Key::F5),
                             key_change(M::SHIFT_RIGHT | M::CMD_LEFT, false, Key::F5),
                             mod_change(M::SHIFT_RIGHT, M::CMD_LEFT, false),
                             mod_change(M::CMD_LEFT, 0, false),
                         }));
}

TEST_F(X11Keys, ModifiersHeldBeforeTheStart) {
  XTestKeys t;
  t.key("Control_R", true);
  auto l = listen();
  ASSERT_TRUE(l);
  t.key("a", true);
  t.key("a", false);
  t.key("Control_R", false);
  EXPECT_EQ(take(*l, 3), (std::vector<KeyboardEvent>{
                             key_change(M::CTRL_LEFT, true, Key::A),
                             key_change(M::CTRL_LEFT, false, Key::A),
                             mod_change(M::CTRL_LEFT, 0, false),
                         }));
}

TEST_F(X11Keys, ABlockedChordDoesNotReachTheFocusedWindow) {
  const std::string out = ::testing::TempDir() + "xev-" + std::to_string(getpid()) + ".txt";
  pid_t xev = testing::spawn({"xev", "-event", "keyboard", "-geometry", "600x600+0+0"}, out);
  ASSERT_EQ(run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "Event Tester"}), 0);
  ASSERT_EQ(run({"xdotool", "mousemove", "300", "300"}), 0);  // focus follows the pointer

  auto created = HotkeyManager::create(src);
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto m = std::move(created).value();
  const HotkeyId id = m->register_hotkey(parse_hotkey("ctrl+space").value()).value();

  ASSERT_EQ(run({"xdotool", "key", "ctrl+space", "ctrl+shift+space", "x"}), 0);
  EXPECT_EQ(m->recv_for(std::chrono::seconds(30)), (HotkeyEvent{id, HotkeyState::Pressed}));
  EXPECT_EQ(m->recv_for(std::chrono::seconds(30)), (HotkeyEvent{id, HotkeyState::Released}));
  ASSERT_TRUE(testing::wait_for_text(out, "(keysym 0x78, x)"));
  const std::string seen = testing::read_file(out);
  EXPECT_EQ(seen.find("state 0x4, keycode 65 (keysym 0x20, space)"), std::string::npos) << seen;
  EXPECT_NE(seen.find("state 0x5, keycode 65 (keysym 0x20, space)"), std::string::npos) << seen;

  // Unregistered, the chord reaches the window again.
  ASSERT_TRUE(m->unregister(id).ok());
  ASSERT_EQ(run({"xdotool", "key", "ctrl+space", "y"}), 0);
  ASSERT_TRUE(testing::wait_for_text(out, "(keysym 0x79, y)"));
  EXPECT_NE(testing::read_file(out).find("state 0x4, keycode 65 (keysym 0x20, space)"), std::string::npos);
  testing::stop(xev);
}

TEST_F(X11Keys, GrabsAndKeyboardHeldByAnotherClient) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  const KeyCode space = XKeysymToKeycode(other, 0x20);
  XGrabKey(other, space, ControlMask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  auto tap = src->open([](const keys::RawEvent&) {}, nullptr);
  ASSERT_TRUE(tap.ok()) << tap.error();
  auto taken = tap.value()->grab({0x20, keys::kControlMask});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "the chord is already in use by another client");
  EXPECT_TRUE(tap.value()->grab({0x20, keys::kControlMask | keys::kShiftMask}).ok());
  EXPECT_FALSE(tap.value()->grab({0xce0, 0}).ok()) << "no key of this keyboard has that keysym";

  EXPECT_FALSE(src->keyboard_grabbed_elsewhere());
  ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(other, False);
  EXPECT_TRUE(src->keyboard_grabbed_elsewhere());
  XUngrabKeyboard(other, CurrentTime);
  XSync(other, False);
  EXPECT_FALSE(src->keyboard_grabbed_elsewhere());
  XCloseDisplay(other);
}

// The grab test takes the keyboard from nobody: the focused window of another client hears no
// focus change from it, while nobody grabs and while another client does.
TEST_F(X11Keys, TheGrabTestLeavesTheFocusedWindowAlone) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  const Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 20, 20, 0, 0, 0);
  XSelectInput(other, w, FocusChangeMask | StructureNotifyMask);
  XMapWindow(other, w);
  XEvent e;
  do XNextEvent(other, &e);
  while (e.type != MapNotify);
  XSetInputFocus(other, w, RevertToParent, CurrentTime);
  XSync(other, False);
  const auto grab_focus_events = [&] {
    XSync(other, False);
    int n = 0;
    while (XPending(other) > 0) {
      XNextEvent(other, &e);
      if ((e.type == FocusIn || e.type == FocusOut) && (e.xfocus.mode == NotifyGrab || e.xfocus.mode == NotifyUngrab)) ++n;
    }
    return n;
  };
  EXPECT_EQ(grab_focus_events(), 0);

  for (int i = 0; i < 3; ++i) EXPECT_FALSE(src->keyboard_grabbed_elsewhere());
  EXPECT_EQ(grab_focus_events(), 0);

  Display* locker = XOpenDisplay(nullptr);
  ASSERT_TRUE(locker);
  ASSERT_EQ(XGrabKeyboard(locker, DefaultRootWindow(locker), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(locker, False);
  EXPECT_GT(grab_focus_events(), 0) << "a real grab is heard";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(src->keyboard_grabbed_elsewhere());
  EXPECT_EQ(grab_focus_events(), 0);
  XCloseDisplay(locker);
  XSync(other, False);
  EXPECT_FALSE(src->keyboard_grabbed_elsewhere());
  XCloseDisplay(other);
}

// A toolkit that opens its display after the tap (GDK in the application) installs its own
// error handler; a chord another client holds is still seen as held.
TEST_F(X11Keys, AHeldChordIsSeenAfterAnotherErrorHandlerIsInstalled) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  XGrabKey(other, XKeysymToKeycode(other, 0x20), Mod1Mask, DefaultRootWindow(other), True, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  auto tap = src->open([](const keys::RawEvent&) {}, nullptr);
  ASSERT_TRUE(tap.ok()) << tap.error();
  static int swallowed = 0;
  XErrorHandler ours = XSetErrorHandler([](Display*, XErrorEvent*) -> int { return ++swallowed, 0; });
  auto taken = tap.value()->grab({0x20, keys::kMod1Mask});
  EXPECT_FALSE(taken.ok()) << "the refusal went to the toolkit's handler";
  XSetErrorHandler(ours);
  XCloseDisplay(other);
}

// A held chord ends with the first of its keys let go, whichever that is; xdotool as a user runs it,
// one command a step, with a window manager running (the server then sends the holder of the
// chord's grab core key events only, no raw ones, until the grab ends).
TEST_F(X11Keys, AHeldChordIsReleasedInEveryReleaseOrder) {
  const std::string wm_out = ::testing::TempDir() + "openbox-" + std::to_string(getpid()) + ".txt";
  pid_t wm = testing::spawn({"openbox"}, wm_out);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (run({"sh", "-c", "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"}) != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "openbox did not come up: " << testing::read_file(wm_out);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto created = HotkeyManager::create(src);
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto m = std::move(created).value();
  const HotkeyId id = m->register_hotkey(parse_hotkey("ctrl+alt+space").value()).value();
  std::vector<std::string> keys = {"Control_L", "Alt_L", "space"};
  std::sort(keys.begin(), keys.end());
  do {
    const std::string order = keys[0] + "," + keys[1] + "," + keys[2];
    for (const char* k : {"Control_L", "Alt_L", "space"}) ASSERT_EQ(run({"xdotool", "keydown", k}), 0);
    EXPECT_EQ(m->recv_for(std::chrono::seconds(30)), (HotkeyEvent{id, HotkeyState::Pressed})) << order;
    for (const auto& k : keys) ASSERT_EQ(run({"xdotool", "keyup", k}), 0);
    EXPECT_EQ(m->recv_for(std::chrono::seconds(30)), (HotkeyEvent{id, HotkeyState::Released})) << order;
  } while (std::next_permutation(keys.begin(), keys.end()));
  // Nothing left over: a plain press and release of the chord gives just its two events.
  ASSERT_EQ(run({"xdotool", "key", "ctrl+alt+space"}), 0);
  EXPECT_EQ(m->recv_for(std::chrono::seconds(30)), (HotkeyEvent{id, HotkeyState::Pressed}));
  EXPECT_EQ(m->recv_for(std::chrono::seconds(30)), (HotkeyEvent{id, HotkeyState::Released}));
  EXPECT_EQ(m->try_recv(), std::nullopt);
  testing::stop(wm);
}

TEST(X11KeysWithoutDisplay, FailsToStart) {
  unsetenv("DISPLAY");
  auto l = spawn_event_tap_thread(nullptr, keys::make_x11_key_event_source());
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "Failed to create event tap: cannot open the X display ''");
}

}  // namespace
}  // namespace kelvo
