#include "portal/portal_bus.h"

#include <future>

#include "portal/portal_error.h"

namespace platform {

fw::Result<std::unique_ptr<PortalBus>> PortalBus::open(const char* what) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* bus =
      address ? g_dbus_connection_new_for_address_sync(
                    address,
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error)
              : nullptr;
  g_free(address);
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return fw::err("no session bus for {}: {}", what, text);
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return std::unique_ptr<PortalBus>(new PortalBus(bus));
}

PortalBus::PortalBus(GDBusConnection* bus) : bus_(bus) {
  std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;  // without the ':'
  for (char& c : sender)
    if (c == '.') c = '_';
  sender_ = sender;
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(ctx_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
}

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";

GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* type, GError** error) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, args, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
}

}  // namespace

fw::Result<std::string> PortalBus::portal_owner(const char* feature, const char* interface) {
  GError* error = nullptr;
  GVariant* owner = ask_bus(bus_, "GetNameOwner", g_variant_new("(s)", kPortalName), "(s)", &error);
  if (!owner && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    g_clear_error(&error);
    // The portal is started on demand: a method call to it would start it too.
    if (GVariant* started = ask_bus(bus_, "StartServiceByName", g_variant_new("(su)", kPortalName, 0u), "(u)", &error))
      g_variant_unref(started);
    if (!error) owner = ask_bus(bus_, "GetNameOwner", g_variant_new("(s)", kPortalName), "(s)", &error);
  }
  if (!owner) {
    const auto missing = portal_missing(error, feature, interface);
    const std::string text = error ? error->message : "no answer";
    if (error) g_error_free(error);
    if (missing) return fw::err("{}", *missing);
    return fw::err("the session bus did not name the desktop portal: {}", text);
  }
  const char* name = nullptr;
  g_variant_get(owner, "(&s)", &name);
  std::string out = name;
  g_variant_unref(owner);
  return out;
}

void PortalBus::in_context(const std::function<void()>& f) {
  // The bus thread owns its context, so `f` runs there, and this thread waits for it.
  struct Job {
    const std::function<void()>& f;
    std::promise<void> done;
  } job{f, {}};
  auto done = job.done.get_future();
  g_main_context_invoke(
      ctx_, +[](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->f();
        j->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  done.wait();
}

void PortalBus::stop() {
  if (!thread_.joinable()) return;
  // Quit from inside the loop: a quit before the thread has started it would be lost.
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
}

PortalBus::~PortalBus() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

}  // namespace platform
