// Global shortcuts through the GlobalShortcuts portal, against the portal service of the tests on a
// private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "fw/app.h"
#include "fw/global_shortcut.h"
#include "platform/key_events.h"
#include "support/temp_dir.h"
#include "support/test_portal.h"

namespace {

namespace fs = std::filesystem;
using platform::keys::Grab;
using platform::keys::RawEvent;
using platform::keys::RawKind;

using tivok::test::TestPortal;

// What a tap reports, for the test to wait on.
struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RawEvent> events;
  bool wait(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return events.size() >= n; });
  }
};

constexpr uint32_t kSpace = 0x20, kF9 = 0xffc6;

// The portal of the tests on its bus and our shortcut source's tap on it, which records what it
// hears.
class PortalTap : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(portal.start(dir.path));
    auto opened = platform::keys::make_portal_shortcut_source()->open(
        [this](const RawEvent& e) {
          std::lock_guard lock(heard.mu);
          heard.events.push_back(e);
          heard.cv.notify_all();
        },
        [] {});
    ASSERT_TRUE(opened.ok()) << opened.error();
    tap = std::move(opened).value();
  }

  tivok::test::TempDir dir;
  TestPortal portal;
  Heard heard;
  std::unique_ptr<platform::keys::KeyTap> tap;
};

TEST_F(PortalTap, BoundChordsArriveAsPressAndRelease) {
  const Grab ctrl_space{kSpace, platform::keys::kControlMask};
  const Grab super_shift_f9{kF9, platform::keys::kMod4Mask | platform::keys::kShiftMask};
  ASSERT_TRUE(tap->grab(ctrl_space).ok());
  std::string first;
  std::vector<TestPortal::Bound> bound;
  ASSERT_TRUE(portal.wait_bound(1, &first, &bound));
  EXPECT_EQ(bound[0].trigger, "CTRL+space");

  // A second chord: a new session binds both, the first one is closed.
  ASSERT_TRUE(tap->grab(super_shift_f9).ok());
  std::string second;
  ASSERT_TRUE(portal.wait_bound(2, &second, &bound));
  EXPECT_NE(second, first);
  EXPECT_TRUE(portal.wait_closed(first));
  EXPECT_EQ(bound[0].trigger, "CTRL+space");
  EXPECT_EQ(bound[1].trigger, "SHIFT+LOGO+F9");

  // Signals of the closed session are not ours any more.
  portal.send("Activated", first, bound[0].id);
  portal.send("Activated", second, bound[1].id);
  portal.send("Deactivated", second, bound[1].id);
  portal.send("Activated", second, bound[0].id);
  ASSERT_TRUE(heard.wait(3));
  std::lock_guard lock(heard.mu);
  ASSERT_EQ(heard.events.size(), 3u);
  const struct {
    RawKind kind;
    Grab chord;
  } expected[] = {{RawKind::KeyDown, super_shift_f9}, {RawKind::KeyUp, super_shift_f9}, {RawKind::KeyDown, ctrl_space}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(heard.events[i].kind, expected[i].kind) << i;
    EXPECT_EQ(heard.events[i].keysym, expected[i].chord.keysym) << i;
    EXPECT_EQ(heard.events[i].mods, expected[i].chord.mods) << i;
  }
}

// A chord bound while another is held (the cancel key during a push-to-talk recording) moves the
// chords to a new session; the held chord's release still comes, from the session it was
// pressed in, which is closed after it.
TEST_F(PortalTap, AChordHeldWhileTheChordsChangeIsStillReleased) {
  const Grab ctrl_space{kSpace, platform::keys::kControlMask};
  const Grab f9{kF9, 0};
  ASSERT_TRUE(tap->grab(ctrl_space).ok());
  std::string first, id;
  ASSERT_TRUE(portal.wait_trigger("CTRL+space", &first, &id));
  portal.send("Activated", first, id);
  ASSERT_TRUE(heard.wait(1));

  ASSERT_TRUE(tap->grab(f9).ok());
  std::string second, f9_id;
  ASSERT_TRUE(portal.wait_trigger("F9", &second, &f9_id));
  ASSERT_NE(second, first);
  const auto closed = portal.closed();
  EXPECT_EQ(std::find(closed.begin(), closed.end(), first), closed.end()) << "the session of the held chord stays open";
  portal.send("Activated", first, id);  // no new press from a retired session
  portal.send("Deactivated", first, id);
  EXPECT_TRUE(portal.wait_closed(first)) << "closed once its chord was let go";
  portal.send("Deactivated", first, id);  // nothing more from it
  portal.send("Activated", second, f9_id);
  ASSERT_TRUE(heard.wait(3));
  std::lock_guard lock(heard.mu);
  ASSERT_EQ(heard.events.size(), 3u);
  EXPECT_EQ(heard.events[1].kind, RawKind::KeyUp);
  EXPECT_EQ(heard.events[1].keysym, kSpace);
  EXPECT_EQ(heard.events[1].mods, platform::keys::kControlMask);
  EXPECT_EQ(heard.events[2].kind, RawKind::KeyDown);
  EXPECT_EQ(heard.events[2].keysym, kF9);
}

// Another client of the session bus sends the shortcut signals of a bound chord, on the portal's
// path and straight to us; the portal itself sends one of the wrong shape. Only the portal's own
// well-formed signals are chords.
TEST_F(PortalTap, OnlyThePortalsOwnSignalsArePressesAndReleases) {
  const Grab ctrl_space{kSpace, platform::keys::kControlMask};
  ASSERT_TRUE(tap->grab(ctrl_space).ok());
  std::string session, id;
  ASSERT_TRUE(portal.wait_trigger("CTRL+space", &session, &id));

  GDBusConnection* impostor = tivok::test::connect_bus(portal.bus_address());
  ASSERT_NE(impostor, nullptr);
  for (const std::string& to : {std::string(), portal.last_caller()})
    for (const char* signal : {"Activated", "Deactivated", "Activated"})
      ASSERT_TRUE(g_dbus_connection_emit_signal(
          impostor, to.empty() ? nullptr : to.c_str(), "/org/freedesktop/portal/desktop",
          "org.freedesktop.portal.GlobalShortcuts", signal,
          g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64{1}, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
          nullptr));
  g_dbus_connection_flush_sync(impostor, nullptr, nullptr);
  portal.send_raw("Activated", g_variant_new("(ss)", session.c_str(), id.c_str()));
  portal.send_raw("Activated", g_variant_new("(s)", "no session"));
  portal.send("Activated", session, id);
  portal.send("Deactivated", session, id);
  ASSERT_TRUE(heard.wait(2));
  {
    std::lock_guard lock(heard.mu);
    ASSERT_EQ(heard.events.size(), 2u);
    EXPECT_EQ(heard.events[0].kind, RawKind::KeyDown);
    EXPECT_EQ(heard.events[1].kind, RawKind::KeyUp);
  }
  g_object_unref(impostor);
}

// A portal that names its session in a text that is no object path is refused with words, at the
// start, before the text could go where an object path must.
TEST(PortalShortcuts, ASessionHandleThatIsNoPathIsARefusal) {
  tivok::test::TempDir dir;
  TestPortal portal;
  portal.session_not_a_path = true;
  ASSERT_TRUE(portal.start(dir.path));
  auto tap = platform::keys::make_portal_shortcut_source()->open([](const RawEvent&) {}, [] {});
  ASSERT_FALSE(tap.ok());
  EXPECT_EQ(tap.error(), "the portal gave no session");
}

TEST(PortalShortcuts, ADesktopWithoutThePortalIsReported) {
  tivok::test::TempDir dir;
  TestPortal bus;
  ASSERT_TRUE(bus.start(dir.path, /*with_portal=*/false));
  auto tap = platform::keys::make_portal_shortcut_source()->open([](const RawEvent&) {}, [] {});
  ASSERT_FALSE(tap.ok());
  EXPECT_EQ(tap.error(),
            "no desktop portal runs on the session bus, so there are no global shortcuts "
            "(org.freedesktop.portal.GlobalShortcuts)");
}

// The framework back end on a Wayland session: holding the chord is a press, letting go a release,
// so push-to-talk works.
TEST(PortalShortcuts, TheFrameworkShortcutsOfAWaylandSessionUseThePortal) {
  tivok::test::TempDir dir;
  TestPortal portal;
  ASSERT_TRUE(portal.start(dir.path));
  setenv("WAYLAND_DISPLAY", "wayland-portal-test", 1);
  fw::App app;
  fw::GlobalShortcut shortcuts(app, platform::keys::make_session_shortcut_source());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<fw::ShortcutState> states;
  auto chord = fw::parse_shortcut("ctrl+shift+space");
  ASSERT_TRUE(chord.ok());
  ASSERT_TRUE(shortcuts
                  .register_shortcut(*chord,
                                     [&](fw::App&, const fw::Shortcut&, fw::ShortcutState s) {
                                       std::lock_guard lock(mu);
                                       states.push_back(s);
                                       cv.notify_all();
                                     })
                  .ok());
  std::string session;
  std::vector<TestPortal::Bound> bound;
  ASSERT_TRUE(portal.wait_bound(1, &session, &bound));
  EXPECT_EQ(bound[0].trigger, "CTRL+SHIFT+space");
  portal.send("Activated", session, bound[0].id);
  portal.send("Deactivated", session, bound[0].id);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return states.size() >= 2; }));
    EXPECT_EQ(states, (std::vector<fw::ShortcutState>{fw::ShortcutState::Pressed, fw::ShortcutState::Released}));
  }
  ASSERT_TRUE(shortcuts.unregister(*chord).ok());
  EXPECT_TRUE(portal.wait_closed(session));
  unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
