// Notifications leave through libnotify onto the session bus, worded in the interface language.
// Runs inside a private D-Bus session with `dbus-monitor` watching the notification interface.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fw/app.h"
#include "fw/kv_store.h"
#include "fw/services.h"
#include "notify/notify.h"
#include "platform/credentials.h"
#include "settings/store.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tivok {
namespace {

// A notification server on its own bus connection and thread, answering as a desktop's would.
class NotificationServer {
 public:
  // Blocks until the server thread has settled on an outcome, so a fixture that holds this object
  // knows before its test body whether the bus name was won. Testing state_ in the predicate also
  // covers a thread that settles before the wait begins.
  NotificationServer() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_ != 0; });
  }
  ~NotificationServer() {
    // loop_ is null when the connection failed; run() has then returned early and the join is all
    // that is left. Otherwise the constructor has waited for a callback that the running loop
    // dispatched, so the quit cannot come before g_main_loop_run() and be lost.
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owns_name() const { return state_ == 1; }

 private:
  // GDBus checks calls and replies against this description, so the "out" types must match what
  // call() returns: four strings, an array of strings, and one unsigned id.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "</interface></node>";

  // Each branch answers the invocation exactly once; a call left without an answer would keep its
  // sender waiting until its timeout. The last branch serves CloseNotification, whose reply is
  // empty.
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer) {
    const std::string m = method;
    if (m == "GetServerInformation")
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "tivok", "1", "1.2"));
    else if (m == "GetCapabilities")
      g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(['body'],)"));
    else if (m == "Notify")
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    else
      g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void settle(int state) {
    std::lock_guard lock(mu_);
    state_ = state;
    cv_.notify_all();
  }

  void run() {
    // The server needs a context of its own, pushed before any GDBus call: GDBus delivers method
    // calls and name callbacks to the context that is the thread's default when they are
    // registered. Without the push they would go to the global context, which loop_ does not run,
    // and the constructor would wait forever.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    // A private connection instead of the process-wide shared one, so server and client are
    // separate peers on the bus. The message-bus flag makes GDBus say Hello and get a unique name,
    // without which no well-known name can be requested.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
      g_error_free(error);
      // The failure has to be settled too, or the constructor would never wake.
      settle(2);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so whoever sees the name owned finds
    // an object that already answers.
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    loop_ = g_main_loop_new(context, FALSE);
    // Both callbacks arrive from the loop started below. If another server already holds the name,
    // the second one settles on 2 and owns_name() stays false.
    const guint owner = g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<NotificationServer*>(self)->settle(1); },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<NotificationServer*>(self)->settle(2); }, this,
        nullptr);
    g_main_loop_run(loop_);
    // Reached after the destructor's quit. The name is given up while its connection still exists,
    // and the context goes last because the loop and the callbacks hang on it.
    g_bus_unown_name(owner);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Declared first but started in the constructor's body, when the mutex, the condition variable
  // and the state below already exist for run() to use.
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;  // 1: the name is ours, 2: it could not be had
  GMainLoop* loop_ = nullptr;
};

// Members are built in the order written and destroyed in reverse: the server has settled before
// the monitor starts, and it still answers while the monitor and the app are taken down. Each test
// gets a new set, so monitor.out starts empty.
class NotifyOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside dbus-run-session";
    ASSERT_TRUE(server.owns_name());
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir.path / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    app.manage(std::make_shared<fw::Notifier>("Tivok Derizur"));
    ASSERT_TRUE(monitor.started());
    // The monitor names itself on the bus before it prints anything else.
    ASSERT_TRUE(monitor.read_until([](const std::string& out, const std::string&) {
      // A notification sent before the monitor is attached would never show up in its output, and
      // seen() would then wait its full two minutes.
      return out.find("NameAcquired") != std::string::npos;
    }, std::chrono::minutes(2))) << monitor.out << monitor.err;
  }
  void language(const char* code) {
    ASSERT_TRUE(settings_backend(&app).update([&](AppSettings& s) { s.app_language = code; }));
  }
  // Waits until the monitor has seen a Notify call holding `text`.
  bool seen(const std::string& text) {
    return monitor.read_until([&](const std::string& out, const std::string&) {
      // The search starts at the first Notify call, so earlier output cannot match. The output
      // accumulates, though: a text from an earlier notification of the same test would match
      // again, so each expected text has to be new to the test.
      const size_t call = out.find("member=Notify");
      return call != std::string::npos && out.find(text, call) != std::string::npos;
    }, std::chrono::minutes(2));
  }

  test::TempDir dir;
  NotificationServer server;
  fw::App app;
  test::Child monitor{"/usr/bin/dbus-monitor", {"--session", "interface='org.freedesktop.Notifications'"}};
};

TEST_F(NotifyOnTheBus, TheWeeklyRecapInEnglish) {
  language("en-GB");
  show_recap_notification(app, {{"words", "120"}, {"days", "3"}, {"minutes", "4"}, {"streak", "2"}});
  ASSERT_TRUE(seen("120 words across 3 days, about 4 minutes saved. Streak: 2 days.")) << monitor.out;
  // Same call with every number 1: each of the four picks its singular form, where the call above
  // took plurals throughout.
  show_recap_notification(app, {{"words", "1"}, {"days", "1"}, {"minutes", "1"}, {"streak", "1"}});
  ASSERT_TRUE(seen("1 word across 1 day, about 1 minute saved. Streak: 1 day.")) << monitor.out;
  // No further wait is needed: in a Notify call the application's name and the title come before
  // the body, and seen() has already found the body.
  EXPECT_NE(monitor.out.find("string \"Your week with Tivok\""), std::string::npos) << monitor.out;
  EXPECT_NE(monitor.out.find("string \"Tivok Derizur\""), std::string::npos) << "the application's name";
}

TEST_F(NotifyOnTheBus, CommandOutcomesAndSuggestionsWithTheirTexts) {
  language("sw");  // no document of its own: English
  show_command_notification(app, "tooLong");
  ASSERT_TRUE(seen("Select a shorter passage, up to about a page, and try again.")) << monitor.out;
  EXPECT_NE(monitor.out.find("string \"Selection too long\""), std::string::npos);
  // The value looks like the very placeholder it replaces. Had the filled text been scanned a
  // second time, the braces would not be left standing in the body.
  show_notification(app, "notify.learn.suggest", {{"word", "{{word}}"}});
  ASSERT_TRUE(seen("to your Dictionary? Open Dictionary to review.")) << monitor.out;
  // Looks back from the last occurrence of the body's tail, so the braces are found in front of
  // it, where the word stands.
  const size_t body = monitor.out.rfind("to your Dictionary?");
  EXPECT_NE(monitor.out.rfind("{{word}}", body), std::string::npos) << "a value is not filled again";
}

// The interface language words the notification, the five languages after the first 33 too.
TEST_F(NotifyOnTheBus, EditOutcomesInTheInterfaceLanguage) {
  language("de-AT");
  show_command_notification(app, "tooLong");
  ASSERT_TRUE(seen("Wähle eine kürzere Passage, höchstens etwa eine Seite, und versuche es erneut.")) << monitor.out;
  EXPECT_NE(monitor.out.find("string \"Auswahl zu lang\""), std::string::npos) << monitor.out;
  // Meaningful because the German text has already arrived and the monitor belongs to this test
  // alone: English from another test cannot be in its output.
  EXPECT_EQ(monitor.out.find("Select a shorter passage"), std::string::npos) << "no English on a German desktop";
  // The language changes while the app runs, and the next notification has to follow it without a
  // restart.
  language("sl");
  // One set of parameters serves both texts: the title uses "detected" and the body uses "pinned".
  show_notification(app, "notify.wrongLanguage", {{"detected", "nemščina"}, {"pinned", "angleščina"}});
  ASSERT_TRUE(seen("Tivok je nastavljen na angleščina")) << monitor.out;
  EXPECT_NE(monitor.out.find("string \"To je zvenelo kot nemščina\""), std::string::npos) << monitor.out;
}

}  // namespace
}  // namespace tivok
