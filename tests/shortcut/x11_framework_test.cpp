// The framework back end, the keyboard diagnostic and the secure-input probe on a private X
// server: chords another client holds, the lock-key variants, xdotool presses reaching the
// bindings, counted events, and an active keyboard grab with its holder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "fw/global_shortcut.h"
#include "kelvo_keys/x_session.h"
#include "secure_input.h"
#include "shortcut/framework_shortcuts.h"
#include "shortcut/keyboard_diagnostic.h"
#include "shortcut/kelvo_keys.h"
#include "commands/shell_commands.h"
#include "shortcut/secure_input_fallback.h"
#include "shortcut_fixture.h"
// Last: Xlib's macros (None, True, ...) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tivok::test {
namespace {

using Pairs = std::vector<std::pair<std::string, bool>>;
using kelvo::testing::run;

int g_last_error = 0;
int record_error(Display*, XErrorEvent* e) {
  g_last_error = e->error_code;
  return 0;
}

// A second client of the display, as another application would be.
struct OtherClient {
  Display* dpy = XOpenDisplay(nullptr);
  ~OtherClient() {
    if (dpy) XCloseDisplay(dpy);
  }
  // Whether this client could grab the chord (and lets it go again).
  bool can_grab(KeySym sym, unsigned mods) {
    const KeyCode code = XKeysymToKeycode(dpy, sym);
    XErrorHandler before = XSetErrorHandler(record_error);
    g_last_error = 0;
    XGrabKey(dpy, code, mods, DefaultRootWindow(dpy), True, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    const bool ok = g_last_error == 0;
    if (ok) XUngrabKey(dpy, code, mods, DefaultRootWindow(dpy));
    XSync(dpy, False);
    XSetErrorHandler(before);
    return ok;
  }
};

// Polls `ready` for up to a minute.
bool startup_wait(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

struct WithXServer {
  kelvo::testing::XSession x;
};

struct X11Framework : WithXServer, ShortcutFixture {
  void SetUp() override {
    ASSERT_TRUE(x.start()) << "Xvfb did not start";
    ShortcutFixture::SetUp();
    platform::keys::set_key_event_source(nullptr);  // the X server's own events
    app.manage(std::make_shared<fw::GlobalShortcut>(app));
    store([](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::Framework; });
  }
  void TearDown() override {
    app.unmanage<fw::GlobalShortcut>();  // its connection closes while the server runs
    ShortcutFixture::TearDown();
  }
  std::string reg(const std::string& id, const std::string& chord) {
    auto r = register_plugin_shortcut(app, {id, id, "", chord, chord});
    return r.ok() ? "ok" : r.error();
  }
  std::vector<std::pair<std::string, bool>> inputs_until_marker_key() {
    EXPECT_EQ(run({"xdotool", "key", "F12"}), 0);
    std::vector<std::pair<std::string, bool>> out;
    while (auto in = next_input()) {
      if (in->binding_id == "handsfree") {
        if (!in->pressed) return out;
        continue;
      }
      out.emplace_back(in->binding_id, in->pressed);
    }
    ADD_FAILURE() << "the marker never arrived";
    return out;
  }
};

TEST_F(X11Framework, AChordAnotherClientHoldsIsAlreadyInUse) {
  OtherClient other;
  ASSERT_NE(other.dpy, nullptr);
  const KeyCode a = XKeysymToKeycode(other.dpy, 'a');
  XGrabKey(other.dpy, a, ControlMask, DefaultRootWindow(other.dpy), True, GrabModeAsync, GrabModeAsync);
  XSync(other.dpy, False);
  EXPECT_EQ(reg("transcribe", "ctrl+a"), "Couldn't register shortcut 'ctrl+a': Ctrl+A is taken by another program on "
                                         "this desktop (a window manager or desktop shortcut), which would get the "
                                         "keys too; choose another shortcut");
  XUngrabKey(other.dpy, a, ControlMask, DefaultRootWindow(other.dpy));
  XSync(other.dpy, False);
  EXPECT_EQ(reg("transcribe", "ctrl+a"), "ok") << "free again, and no variant was left behind";
}

TEST_F(X11Framework, EveryLockKeyCombinationIsHeld) {
  OtherClient other;
  ASSERT_NE(other.dpy, nullptr);
  // Scroll Lock on a modifier of its own, as some layouts have it.
  const KeyCode scroll = XKeysymToKeycode(other.dpy, XK_Scroll_Lock);
  ASSERT_NE(scroll, 0);
  XModifierKeymap* map = XGetModifierMapping(other.dpy);
  map = XInsertModifiermapEntry(map, scroll, Mod3MapIndex);
  ASSERT_EQ(XSetModifierMapping(other.dpy, map), MappingSuccess);
  XFreeModifiermap(map);
  XSync(other.dpy, False);

  ASSERT_EQ(reg("transcribe", "ctrl+b"), "ok");
  for (unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(Mod3Mask), unsigned(LockMask | Mod2Mask),
                         unsigned(LockMask | Mod3Mask), unsigned(Mod2Mask | Mod3Mask),
                         unsigned(LockMask | Mod2Mask | Mod3Mask)})
    EXPECT_FALSE(other.can_grab('b', ControlMask | locks)) << "lock mask " << locks;
  EXPECT_TRUE(other.can_grab('b', ControlMask | ShiftMask)) << "another chord";

  ASSERT_TRUE(unregister_plugin_shortcut(app, {"transcribe", "", "", "ctrl+b", "ctrl+b"}).ok());
  EXPECT_TRUE(other.can_grab('b', ControlMask | Mod2Mask | Mod3Mask));
}

// With a window manager running, a held chord is released by whichever of its keys goes up first.
TEST_F(X11Framework, AHeldChordEndsInEveryReleaseOrderUnderAWindowManager) {
  pid_t wm = kelvo::testing::spawn({"openbox"});
  ASSERT_TRUE(startup_wait([] {
    return run({"sh", "-c", "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"}) == 0;
  })) << "openbox did not come up";
  ASSERT_EQ(reg("handsfree", "f12"), "ok");
  ASSERT_EQ(reg("transcribe", "ctrl+alt+space"), "ok");
  for (const auto& order : std::vector<std::vector<std::string>>{{"Control_L", "Alt_L", "space"},
                                                                 {"Alt_L", "Control_L", "space"},
                                                                 {"space", "Alt_L", "Control_L"}}) {
    std::vector<std::string> steps = {"xdotool", "keydown", "Control_L", "keydown", "Alt_L", "keydown", "space"};
    for (const auto& k : order) {
      steps.push_back("keyup");
      steps.push_back(k);
    }
    ASSERT_EQ(run(steps), 0);
    EXPECT_EQ(inputs_until_marker_key(), (Pairs{{"transcribe", true}, {"transcribe", false}})) << order[0];
  }
  kelvo::testing::stop(wm);
}

TEST_F(X11Framework, PressesAndReleasesReachTheBindings) {
  ASSERT_EQ(reg("handsfree", "f12"), "ok");
  ASSERT_EQ(reg("transcribe", "ctrl+space"), "ok");
  ASSERT_EQ(run({"xdotool", "keydown", "Control_L", "keydown", "space", "keyup", "space", "keyup", "Control_L"}), 0);
  EXPECT_EQ(inputs_until_marker_key(), (Pairs{{"transcribe", true}, {"transcribe", false}}));

  // While the chord is held its grab is the active keyboard grab: ours, so no secure input; a
  // chord registered meanwhile does not disturb it.
  ASSERT_EQ(run({"xdotool", "keydown", "Control_L", "keydown", "space"}), 0);
  auto in = next_input();
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(in->pressed);
  EXPECT_FALSE(platform::keys::key_event_source()->keyboard_grabbed_elsewhere());
  EXPECT_EQ(reg("cancel", "escape"), "ok");
  ASSERT_EQ(run({"xdotool", "keyup", "space", "keyup", "Control_L"}), 0);
  EXPECT_EQ(inputs_until_marker_key(), (Pairs{{"transcribe", false}}));

  ASSERT_EQ(reg("transcribe_with_post_process", "option+space"), "ok");
  // Alt let go first: the chord ends there.
  ASSERT_EQ(run({"xdotool", "keydown", "alt", "keydown", "space", "keyup", "alt", "keyup", "space"}), 0);
  EXPECT_EQ(inputs_until_marker_key(), (Pairs{{"transcribe_with_post_process", true}, {"transcribe_with_post_process", false}}));

  ASSERT_EQ(run({"xdotool", "key", "Num_Lock"}), 0);  // Num Lock on
  ASSERT_EQ(run({"xdotool", "keydown", "Control_L", "keydown", "space", "keyup", "space", "keyup", "Control_L"}), 0);
  EXPECT_EQ(inputs_until_marker_key(), (Pairs{{"transcribe", true}, {"transcribe", false}}));
}

TEST_F(X11Framework, TheDiagnosticCountsWhatTheServerSaw) {
  auto report = run_keyboard_diagnostic(app, 3, [] {
    ASSERT_EQ(run({"xdotool", "key", "a", "key", "shift", "click", "2"}), 0);
  });
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->key_down, 1u);
  EXPECT_EQ(report->key_up, 1u);
  EXPECT_EQ(report->flags_changed, 2u);
  EXPECT_EQ(report->mouse, 2u);
  EXPECT_FALSE(report->secure_input_enabled);
  EXPECT_FALSE(report->culprit_pid.has_value());
  EXPECT_GE(report->duration_ms, 3000u);
}

TEST_F(X11Framework, AnActiveKeyboardGrabIsSecureInputHeldByTheFocusedClient) {
  auto source = platform::keys::key_event_source();
  EXPECT_FALSE(source->keyboard_grabbed_elsewhere());

  // The locker's window names another process as its owner; one that names this process tells
  // nothing, since a grab of ours is not secure input.
  OtherClient locker;
  ASSERT_NE(locker.dpy, nullptr);
  const pid_t sleeper = kelvo::testing::spawn({"sleep", "600"});
  ASSERT_GT(sleeper, 0);
  const std::string comm = "/proc/" + std::to_string(sleeper) + "/comm";
  ASSERT_TRUE(kelvo::testing::wait_for_text(comm, "sleep")) << "the child never ran sleep";
  const Window w = XCreateSimpleWindow(locker.dpy, DefaultRootWindow(locker.dpy), 0, 0, 100, 100, 0, 0, 0);
  const unsigned long pid = static_cast<unsigned long>(sleeper);
  XChangeProperty(locker.dpy, w, XInternAtom(locker.dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapRaised(locker.dpy, w);
  XSync(locker.dpy, False);
  // Mapping is asynchronous on the server's side until the window is viewable.
  XWindowAttributes attrs{};
  while (XGetWindowAttributes(locker.dpy, w, &attrs) && attrs.map_state != IsViewable) XSync(locker.dpy, False);
  XSetInputFocus(locker.dpy, w, RevertToParent, CurrentTime);
  ASSERT_EQ(XGrabKeyboard(locker.dpy, w, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(locker.dpy, False);

  EXPECT_TRUE(source->keyboard_grabbed_elsewhere());
  EXPECT_EQ(source->keyboard_grab_holder_pid(), static_cast<int32_t>(sleeper));
  auto holder = find_secure_input_holder(*make_key_event_probe());
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->name, "sleep");

  const unsigned long own = static_cast<unsigned long>(getpid());
  XChangeProperty(locker.dpy, w, XInternAtom(locker.dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&own), 1);
  XSync(locker.dpy, False);
  EXPECT_EQ(source->keyboard_grab_holder_pid(), std::nullopt) << "a window of ours holds no grab of someone else";

  XUngrabKeyboard(locker.dpy, CurrentTime);
  XSync(locker.dpy, False);
  EXPECT_FALSE(source->keyboard_grabbed_elsewhere());
  kelvo::testing::stop(sleeper);
}

// Another client's active keyboard grab on the real server, with the key monitor armed: its raw
// events still hear the chord, which fires; a shadow would be a passive grab, which cannot fire
// then, so none is registered and nothing is reported as covered by one.
TEST_F(X11Framework, ThroughAnotherClientsGrabTheKeyMonitorsChordsFireAndNoShadowIsReported) {
  store([](AppSettings& s) {
    s.keyboard_implementation = KeyboardImplementation::KelvoKeys;
    s.bindings["handsfree"].current_binding = "f12";
    s.bindings["paste_last"].current_binding = "fn+v";
  });
  ASSERT_TRUE(init_kelvo_keys_shortcuts(app).ok());
  ASSERT_TRUE(app.try_state<KelvoKeysState>()->wait_started().ok());
  app.manage(std::make_shared<ShortcutsInitialized>());
  auto state = std::make_shared<SecureInputState>();
  SecureInputState::Clock::time_point clock{};
  state->now = [&clock] { return clock; };
  app.manage(state);

  OtherClient locker;
  ASSERT_NE(locker.dpy, nullptr);
  ASSERT_EQ(XGrabKeyboard(locker.dpy, DefaultRootWindow(locker.dpy), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(locker.dpy, False);
  for (int second = 0; second < 4; ++second, clock += std::chrono::seconds(1)) secure_input_poll(app);
  ASSERT_TRUE(state->sustained.load());
  const nlohmann::json status = nlohmann::json::parse(secure_input_status_json(app));
  EXPECT_EQ(status["covered_bindings"], nlohmann::json::array());
  EXPECT_EQ(status["degraded_bindings"], nlohmann::json::array());
  EXPECT_EQ(status["uncovered_bindings"], nlohmann::json({"paste_last"})) << "an Fn chord never fires here";
  EXPECT_EQ(status["fallback_active"], false);
  EXPECT_FALSE(app.try_state<fw::GlobalShortcut>()->is_registered(fw::parse_shortcut("ctrl+alt+space").value()));

  ASSERT_EQ(run({"xdotool", "key", "ctrl+alt+space"}), 0);  // the default push-to-talk chord
  EXPECT_EQ(inputs_until_marker_key(), (Pairs{{"transcribe", true}, {"transcribe", false}}));

  XUngrabKeyboard(locker.dpy, CurrentTime);
  XSync(locker.dpy, False);
  secure_input_poll(app);
  EXPECT_FALSE(state->sustained.load());
  app.unmanage<KelvoKeysState>();
}

}  // namespace
}  // namespace tivok::test
