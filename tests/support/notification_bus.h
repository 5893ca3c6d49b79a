#pragma once
// A private D-Bus session bus with a notification server on it that records every notification
// shown. Starting it points this process's session bus at it, so it must start before anything
// in the process connects to a session bus. Link GTK 3 (for GIO).
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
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
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> registered;
    auto ready = registered.get_future();
    thread_ = std::thread([this, &registered] {
      g_main_context_push_thread_default(context_);
      registered.set_value(register_server());
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    return ready.get();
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
      g_source_attach(quit, context_);
      g_source_unref(quit);
      if (thread_.joinable()) thread_.join();
      if (connection_) g_object_unref(connection_);
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
      loop_ = nullptr;
      connection_ = nullptr;
    }
    daemon_.stop();
  }

  std::vector<Note> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  // Waits until `count` notifications were shown; generous, it ends with the notification.
  bool wait_for(size_t count, std::chrono::seconds at_most = std::chrono::seconds(120)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, at_most, [&] { return notes_.size() >= count; });
  }

 private:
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
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 1, "u", &replaces);
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      guint32 id = 0;
      {
        std::lock_guard lock(self->mu_);
        self->notes_.push_back({app, summary, body});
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
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  bool register_server() {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) return fail(error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &error);
    if (!node) return fail(error);
    static const GDBusInterfaceVTable vtable = {&NotificationBus::on_call, nullptr, nullptr, {}};
    const guint object = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                           node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (object == 0) return fail(error);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &error);
    if (!reply) return fail(error);
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    return answer == 1;  // the primary owner
  }
  static bool fail(GError* error) {
    if (error) g_error_free(error);
    return false;
  }

  PrivateBus daemon_;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Note> notes_;
};

}  // namespace tivok::test
