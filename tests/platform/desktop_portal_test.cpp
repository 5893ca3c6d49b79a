// The desktop's own portal: Debian's xdg-desktop-portal with its wlroots back end
// (xdg-desktop-portal-wlr, which needs a PipeWire daemon) for a headless sway, on a private
// session bus. That portal offers screen casting but neither GlobalShortcuts nor RemoteDesktop:
// the portal back ends must say so at once and the session must fall back, never wait.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/key_events.h"
#include "platform/key_synth.h"
#include "support/bare_compositor.h"
#include "support/sway.h"
#include "support/temp_dir.h"
#include "support/test_portal.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A program of the test's, ended with the test.
struct Child {
  pid_t pid = -1;
  // Returns true once the fork succeeded, which says nothing about the program itself. If it
  // cannot be executed, the child ends with status 127, and a caller learns of that through
  // running().
  bool start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
             const fs::path& log) {
    pid = fork();
    if (pid == 0) {
      // The kernel sends this signal when the parent goes, so a test that crashes before ~Child
      // runs leaves no daemon behind. The setting survives the exec.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // Close-on-exec applies to this descriptor alone. The copies that dup2 makes on 1 and 2 do
      // not inherit the flag and stay open in the program.
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      // Added on top of the inherited environment, replacing variables of the same name. This
      // happens after the fork, so the test's own environment stays as it was.
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // _exit skips the exit handlers and the stdio buffers copied from the test process, which
      // exit would run and flush a second time.
      _exit(127);
    }
    return pid > 0;
  }
  // With WNOHANG, waitpid gives 0 while the child lives and its pid once it has ended. Asking
  // again after that gives -1, so the answer stays false.
  bool running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
  // Waits for the process to be gone, so what it depends on can be stopped next. Resetting pid
  // makes a second call, such as the destructor's after TearDown, do nothing.
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~Child() { stop(); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DesktopPortal : public ::testing::Test {
 protected:
  // Each service is waited for before the next one starts. A failed ASSERT leaves SetUp early and
  // skips the test body, but TearDown still runs, so it has to cope with members that were never
  // set.
  void SetUp() override {
    ASSERT_TRUE(sway.start()) << "sway did not start: " << sway.log();
    ASSERT_TRUE(bus.start(dir.path, /*with_portal=*/false));  // a private bus: no other portal on it
    // Comes after bus.start, because GLib looks up the session bus address when it connects. The
    // same variable is copied into env below and must be set by then, as a std::string cannot be
    // built from null.
    bus_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_connection, nullptr);
    // The services' environment: the headless desktop, a home of their own.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_RUNTIME_DIR", sway.runtime_dir.string()}, {"WAYLAND_DISPLAY", sway.display},
        {"XDG_CURRENT_DESKTOP", "sway"},                {"HOME", dir.path.string()},
        {"XDG_CONFIG_HOME", (dir.path / "config").string()}, {"XDG_DATA_HOME", (dir.path / "data").string()},
        {"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")}};
    ASSERT_TRUE(pipewire.start({"pipewire"}, env, dir.path / "pipewire.log"));
    // Ready also means "died": a daemon that exits at once ends the wait at the next poll instead
    // of after 120 seconds. The assertion after it tells the two apart and shows the daemon's log.
    ASSERT_TRUE(wait_for([&] { return fs::exists(sway.runtime_dir / "pipewire-0") || !pipewire.running(); }));
    ASSERT_TRUE(pipewire.running()) << slurp(dir.path / "pipewire.log");
    // The back end first: the portal looks for its back ends once, when it starts.
    ASSERT_TRUE(wlr.start({"/usr/libexec/xdg-desktop-portal-wlr"}, env, dir.path / "wlr.log"));
    ASSERT_TRUE(wait_for([&] { return owned("org.freedesktop.impl.portal.desktop.wlr") || !wlr.running(); }));
    ASSERT_TRUE(wlr.running()) << slurp(dir.path / "wlr.log");
    ASSERT_TRUE(portal.start({"/usr/libexec/xdg-desktop-portal"}, env, dir.path / "portal.log"));
    ASSERT_TRUE(wait_for([&] { return owned("org.freedesktop.portal.Desktop") || !portal.running(); }));
    ASSERT_TRUE(portal.running()) << slurp(dir.path / "portal.log");
    // Proves that has_interface can succeed against this portal. Without it, the tests'
    // EXPECT_FALSE on other interfaces would also pass if the portal answered nothing at all.
    ASSERT_TRUE(has_interface("org.freedesktop.portal.ScreenCast"))
        << "the wlroots back end answers through the portal\n" << slurp(dir.path / "portal.log");
    log_output = fw::log::add_output([this](const fw::log::Record&, const std::string& line) {
      std::lock_guard lock(log_mu);
      lines.push_back(line);
    });
  }
  // Stops things in the reverse of their start order, with the bus last. The log output goes first
  // because its callback writes to this fixture's lines.
  void TearDown() override {
    fw::log::remove_output(log_output);
    portal.stop();
    wlr.stop();
    pipewire.stop();
    if (bus_connection) g_object_unref(bus_connection);
    bus.stop();
  }

  // Polls every 20 ms for up to 120 seconds. The last call after the loop catches a condition that
  // came true during the final sleep.
  static bool wait_for(const std::function<bool()>& ready) {
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < end) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
  }
  // Asks the bus daemon itself, so the question does not start the service it asks about. A failed
  // call counts as not owned.
  bool owned(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(bus_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!r) return false;
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has;
  }
  // Reads the interface's "version" property and drops the value: only whether the call succeeded
  // matters. An interface the portal does not export gives an error, hence a null reply and false.
  bool has_interface(const char* interface) {
    GVariant* r = g_dbus_connection_call_sync(
        bus_connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, "version"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  bool logged(const std::string& part) {
    std::lock_guard lock(log_mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  tivok::test::TempDir dir;
  tivok::test::SwaySession sway;
  tivok::test::TestPortal bus;  // only its private bus
  GDBusConnection* bus_connection = nullptr;
  Child pipewire, wlr, portal;
  int log_output = -1;
  // Guards lines, which the log callback appends to and logged() searches.
  std::mutex log_mu;
  std::vector<std::string> lines;
};

TEST_F(DesktopPortal, WithoutGlobalShortcutsTheShortcutsFallBackToTheKeyMonitor) {
  EXPECT_FALSE(has_interface("org.freedesktop.portal.GlobalShortcuts"));
  sway.enter();
  // Opened directly first to pin down the exact reason. The session source below must then log
  // that same reason in parentheses.
  auto direct = platform::keys::make_portal_shortcut_source()->open([](const platform::keys::RawEvent&) {}, [] {});
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), "the desktop portal offers no global shortcuts (org.freedesktop.portal.GlobalShortcuts)");
  // The session's shortcut source goes on with the key monitor's own source (whatever it can
  // open on this machine), and the log says why.
  auto source = platform::keys::make_session_shortcut_source();
  ASSERT_NE(source, nullptr);
  (void)source->open([](const platform::keys::RawEvent&) {}, [] {});
  EXPECT_TRUE(logged("No global shortcuts portal (the desktop portal offers no global shortcuts "
                     "(org.freedesktop.portal.GlobalShortcuts)); the shortcuts use the key monitor's keyboard source"));
  // The environment belongs to the whole process, so a leftover value would reach the tests that
  // run after this one.
  unsetenv("WAYLAND_DISPLAY");
}

TEST_F(DesktopPortal, WithoutRemoteDesktopAPasteNamesBothMissingWays) {
  EXPECT_FALSE(has_interface("org.freedesktop.portal.RemoteDesktop"));
  auto direct = platform::make_portal_key_synth();
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), "the desktop portal offers no remote desktop keyboard (org.freedesktop.portal.RemoteDesktop)");
  // A compositor without a virtual keyboard, with this portal: the notice and both reasons.
  tivok::test::BareCompositor bare;
  ASSERT_TRUE(bare.ok());
  // Points at the bare compositor just for the one call that follows, and is cleared before the
  // assertions, which may leave the test early.
  setenv("WAYLAND_DISPLAY", bare.socket().c_str(), 1);
  auto session = platform::make_session_key_synth();
  unsetenv("WAYLAND_DISPLAY");
  ASSERT_FALSE(session.ok());
  // rfind with position 0 matches at the start only, so the message must begin with the notice.
  // The two reasons below may stand anywhere after it.
  EXPECT_EQ(session.error().rfind(platform::kCannotPasteHere, 0), 0u) << session.error();
  EXPECT_NE(session.error().find("zwp_virtual_keyboard_manager_v1"), std::string::npos) << session.error();
  EXPECT_NE(session.error().find("; the remote desktop portal: the desktop portal offers no remote desktop keyboard"),
            std::string::npos)
      << session.error();
}

}  // namespace
