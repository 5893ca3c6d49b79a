/*
 * Runs a bus daemon, then registers a notification object on it from a callback given to the loop
 * thread. Incoming calls reach `on_call`, which answers them and stores each `Notify` in `notes_`.
 * The test's thread reads that list through `notes` or sleeps in `wait_for`, so `mu_` guards it
 * and `cv_` reports its growth. The list is not cleared, not even by `stop`.
 */
#pragma once
// A private D-Bus session bus with a notification server on it that records every notification
// shown. Starting it points this process's session bus at it, so it must start before anything
// in the process connects to a session bus. Link GTK 3 (for GIO).
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/bus_service.h"

namespace tivok::test {

class NotificationBus {
 public:
  struct Note {
    std::string app_name, summary, body;
  };

  ~NotificationBus() { stop(); }

  // The bus daemon on a socket in `folder`, and the server registered on it.
  bool start(const std::filesystem::path& folder) {
    if (!daemon_.start(folder)) return false;
    address_ = daemon_.address();
    return loop_.start([this] { return register_server(); });
  }

  void stop() {
    // The connection is released in the loop's callback and before the daemon ends. Clearing the
    // pointer lets the destructor call this again after an explicit stop without a second unref.
    loop_.stop([this] {
      if (connection_) g_object_unref(connection_);
      connection_ = nullptr;
    });
    daemon_.stop();
  }

  std::vector<Note> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  // Waits until `count` notifications were shown; generous, it ends with the notification.
  bool wait_for(size_t count, std::chrono::seconds at_most = std::chrono::seconds(120)) {
    std::unique_lock lock(mu_);
    // The count covers everything since the object was made, not since the last wait: after two
    // notifications, waiting for one more means passing 3. False means the time ran out first.
    return cv_.wait_for(lock, at_most, [&] { return notes_.size() >= count; });
  }

 private:
  // GDBus checks incoming arguments against these signatures before it calls the handler, so
  // `on_call` can fetch children by index and type. Change both together.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<NotificationBus*>(self_ptr);
    const std::string name = method;
    if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      // The "&s" format borrows the text from `params` without copying; the strings stored in the
      // note below are the copies that outlive the call.
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 1, "u", &replaces);
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      guint32 id = 0;
      {
        std::lock_guard lock(self->mu_);
        self->notes_.push_back({app, summary, body});
        // Taken after the push and under the same lock, so ids run 1, 2, 3 and are never the 0
        // that stands for "replaces nothing". The `replaces` value has no effect: a replacing
        // notification is recorded as a further note.
        id = static_cast<guint32>(self->notes_.size());
      }
      self->cv_.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "tivok", "1", "1.2"));
    } else {
      // A null value is sent as an empty reply, which fits `CloseNotification`, the remaining
      // declared method, as it has no out argument.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  bool register_server() {
    connection_ = connect_bus(address_);
    if (!connection_) return false;
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &error);
    if (!node) return fail(error);
    static const GDBusInterfaceVTable vtable = {&NotificationBus::on_call, nullptr, nullptr, {}};
    // GDBus delivers calls in the main context that is the thread's default at registration, which
    // is why this runs inside the loop's callback.
    const guint object = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                           node->interfaces[0], &vtable, this, nullptr, &error);
    // The registration holds its own reference to the interface description, so the node can go
    // whether or not it succeeded.
    g_dbus_node_info_unref(node);
    if (object == 0) return fail(error);
    // The name comes last: a client that waits for it to appear then finds the object already in
    // place.
    return own_name(connection_, "org.freedesktop.Notifications");
  }
  static bool fail(GError* error) {
    if (error) g_error_free(error);
    return false;
  }

  PrivateBus daemon_;
  std::string address_;
  LoopThread loop_;
  GDBusConnection* connection_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Note> notes_;
};

}  // namespace tivok::test
