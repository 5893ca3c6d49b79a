#pragma once
// Why a call to the desktop portal failed, in words the user can act on: no portal on the session
// bus, a portal without the interface (a desktop whose portal back end does not offer it), or the
// bus's own text.
#include <gio/gio.h>

#include <optional>
#include <string>

#include <fmt/format.h>

namespace platform {

// The text of a portal that does not offer `interface`, or none when `error` says something else.
// `what` names the feature ("global shortcuts").
inline std::optional<std::string> portal_missing(const GError* error, const char* what, const char* interface) {
  if (!error) return std::nullopt;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return fmt::format("no desktop portal runs on the session bus, so there are no {} ({})", what, interface);
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
    return fmt::format("the desktop portal offers no {} ({})", what, interface);
  return std::nullopt;
}

}  // namespace platform
