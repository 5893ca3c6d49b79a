#include "shell/tray_host.h"

#include <X11/Xlib.h>
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tivok {
namespace {

// The session bus's address as GIO would find it, without the X11 autolaunch of a new bus.
std::string session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::error_code ec;
    const auto socket = std::filesystem::path(run) / "bus";
    if (std::filesystem::exists(socket, ec)) return "unix:path=" + socket.string();
  }
  return {};
}

bool xembed_tray_manager_present() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  const Atom atom = XInternAtom(display, selection.c_str(), False);
  const bool owned = XGetSelectionOwner(display, atom) != None;
  XCloseDisplay(display);
  return owned;
}

}  // namespace

bool status_notifier_host_registered(const std::string& bus_address) {
  if (bus_address.empty()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  bool registered = false;
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) registered = g_variant_get_boolean(value);
    if (value != nullptr) g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return registered;
}

bool tray_host_present() { return status_notifier_host_registered(session_bus_address()) || xembed_tray_manager_present(); }

}  // namespace tivok
