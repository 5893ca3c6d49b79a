// The freedesktop file-manager interface over the session bus.
#include <gio/gio.h>

#include "platform/file_manager.h"

namespace platform {

bool reveal_in_file_manager(const std::filesystem::path& file) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  if (!uri) {
    g_object_unref(bus);
    return false;
  }
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_free(uri);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace platform
