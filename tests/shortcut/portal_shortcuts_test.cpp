// Global shortcuts through the GlobalShortcuts portal, against a portal service of the test on a
// private session bus. The service takes its interfaces from the XML files Debian ships with
// xdg-desktop-portal, so the bus refuses any call whose signature differs from them.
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

namespace {

namespace fs = std::filesystem;
using platform::keys::Grab;
using platform::keys::RawEvent;
using platform::keys::RawKind;

GDBusInterfaceInfo* interface_from(const std::string& file, const char* name) {
  std::ifstream in("/usr/share/dbus-1/interfaces/" + file);
  const std::string xml((std::istreambuf_iterator<char>(in)), {});
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
  if (!node) return nullptr;
  GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node, name);
  if (info) g_dbus_interface_info_ref(info);
  g_dbus_node_info_unref(node);
  return info;
}

// The portal: sessions, the shortcuts bound in each, and the signals a test makes it send.
class TestPortal {
 public:
  struct Bound {
    std::string id, description, trigger;
    bool operator==(const Bound&) const = default;
  };

  ~TestPortal() { stop(); }

  bool start(const fs::path& folder, bool with_portal = true) {
    const std::string socket = (folder / "bus").string();
    const std::string address = "unix:path=" + socket;
    // A bus without the machine's service files: no real portal is started on it.
    const std::string config = (folder / "bus.conf").string();
    std::ofstream(config) << "<busconfig><type>session</type><listen>" << address
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon_ = fork();
    if (daemon_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string arg = "--config-file=" + config;
      execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--nopidfile", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 6000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(socket)) return false;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (!with_portal) return true;
    shortcuts_info_ = interface_from("org.freedesktop.portal.GlobalShortcuts.xml", "org.freedesktop.portal.GlobalShortcuts");
    session_info_ = interface_from("org.freedesktop.portal.Session.xml", "org.freedesktop.portal.Session");
    if (!shortcuts_info_ || !session_info_) return false;
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<bool> ready;
    auto up = ready.get_future();
    thread_ = std::thread([&] {
      g_main_context_push_thread_default(ctx_);
      ready.set_value(serve(address));
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    return up.get();
  }

  void stop() {
    if (loop_) {
      // Quit from inside the loop, which may not be running yet.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit, +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(quit, ctx_);
      g_source_unref(quit);
      thread_.join();
      if (bus_) g_object_unref(bus_);
      g_main_loop_unref(loop_);
      g_main_context_unref(ctx_);
      loop_ = nullptr;
    }
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
      daemon_ = -1;
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // The open session and what it binds, once a bind has come.
  bool wait_bound(size_t count, std::string* session, std::vector<Bound>* bound) {
    std::unique_lock lock(mu_);
    const bool ok = cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return !open_session_.empty() && binds_[open_session_].size() == count;
    });
    if (ok) {
      *session = open_session_;
      *bound = binds_[open_session_];
    }
    return ok;
  }
  std::vector<std::string> closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool wait_closed(const std::string& session) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return std::find(closed_.begin(), closed_.end(), session) != closed_.end(); });
  }
  // The portal's signal that the user pressed (Activated) or let go of (Deactivated) a shortcut.
  void send(const char* signal, const std::string& session, const std::string& id) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts",
                                  signal, g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64{1},
                                                        g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  bool serve(const std::string& address) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus_) return false;
    static const GDBusInterfaceVTable vtable = {&TestPortal::on_call, nullptr, nullptr, {}};
    if (!g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", shortcuts_info_, &vtable, this,
                                           nullptr, nullptr))
      return false;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!r) return false;
    guint32 code = 0;
    g_variant_get(r, "(u)", &code);
    g_variant_unref(r);
    return code == 1;
  }

  static std::string option(GVariant* dict, const char* key) {
    const char* v = nullptr;
    return g_variant_lookup(dict, key, "&s", &v) ? v : "";
  }

  static void on_call(GDBusConnection* bus, const char* sender, const char* path, const char* iface, const char* method,
                      GVariant* params, GDBusMethodInvocation* call, gpointer self) {
    auto* p = static_cast<TestPortal*>(self);
    std::string who = sender + 1;
    for (char& c : who)
      if (c == '.') c = '_';
    if (std::string(iface) == "org.freedesktop.portal.Session") {
      {
        std::lock_guard lock(p->mu_);
        p->closed_.push_back(path);
        if (p->open_session_ == path) p->open_session_.clear();
        p->cv_.notify_all();
      }
      g_dbus_method_invocation_return_value(call, nullptr);
      return;
    }
    GVariant* results = nullptr;
    std::string token;
    if (std::string(method) == "CreateSession") {
      GVariant* options = g_variant_get_child_value(params, 0);
      token = option(options, "handle_token");
      const std::string session = "/org/freedesktop/portal/desktop/session/" + who + "/" +
                                  option(options, "session_handle_token");
      g_variant_unref(options);
      static const GDBusInterfaceVTable vtable = {&TestPortal::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, session.c_str(), p->session_info_, &vtable, p, nullptr, nullptr);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      results = g_variant_builder_end(&b);
    } else if (std::string(method) == "BindShortcuts") {
      const char* session = nullptr;
      GVariantIter* shortcuts = nullptr;
      const char* parent = nullptr;
      GVariant* options = nullptr;
      g_variant_get(params, "(&oa(sa{sv})&s@a{sv})", &session, &shortcuts, &parent, &options);
      token = option(options, "handle_token");
      g_variant_unref(options);
      std::vector<Bound> bound;
      const char* id = nullptr;
      GVariant* props = nullptr;
      while (g_variant_iter_next(shortcuts, "(&s@a{sv})", &id, &props)) {
        bound.push_back({id, option(props, "description"), option(props, "preferred_trigger")});
        g_variant_unref(props);
      }
      g_variant_iter_free(shortcuts);
      {
        std::lock_guard lock(p->mu_);
        p->binds_[session] = bound;
        p->open_session_ = session;
        p->cv_.notify_all();
      }
      results = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    } else {
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.portal.Error.NotSupported", method);
      return;
    }
    const std::string request = "/org/freedesktop/portal/desktop/request/" + who + "/" + token;
    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", request.c_str()));
    g_dbus_connection_emit_signal(bus, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", 0u, results), nullptr);
  }

  pid_t daemon_ = -1;
  GDBusInterfaceInfo* shortcuts_info_ = nullptr;
  GDBusInterfaceInfo* session_info_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Bound>> binds_;
  std::string open_session_;
  std::vector<std::string> closed_;
};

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

TEST(PortalShortcuts, BoundChordsArriveAsPressAndRelease) {
  tivok::test::TempDir dir;
  TestPortal portal;
  ASSERT_TRUE(portal.start(dir.path));
  Heard heard;
  auto tap = platform::keys::make_portal_shortcut_source()->open(
      [&](const RawEvent& e) {
        std::lock_guard lock(heard.mu);
        heard.events.push_back(e);
        heard.cv.notify_all();
      },
      [] {});
  ASSERT_TRUE(tap.ok()) << tap.error();
  const Grab ctrl_space{kSpace, platform::keys::kControlMask};
  const Grab super_shift_f9{kF9, platform::keys::kMod4Mask | platform::keys::kShiftMask};
  ASSERT_TRUE((*tap)->grab(ctrl_space).ok());
  std::string first;
  std::vector<TestPortal::Bound> bound;
  ASSERT_TRUE(portal.wait_bound(1, &first, &bound));
  EXPECT_EQ(bound[0].trigger, "CTRL+space");

  // A second chord: a new session binds both, the first one is closed.
  ASSERT_TRUE((*tap)->grab(super_shift_f9).ok());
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

TEST(PortalShortcuts, ADesktopWithoutThePortalIsReported) {
  tivok::test::TempDir dir;
  TestPortal bus;
  ASSERT_TRUE(bus.start(dir.path, /*with_portal=*/false));
  auto tap = platform::keys::make_portal_shortcut_source()->open([](const RawEvent&) {}, [] {});
  ASSERT_FALSE(tap.ok());
  EXPECT_NE(tap.error().find("CreateSession"), std::string::npos) << tap.error();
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
