#include <libnotify/notify.h>

#include "fw/services.h"
#include "service_plugin.h"

namespace fw {
namespace fs = std::filesystem;
using plugins_detail::ServicePlugin;

Notifier::Notifier(std::string app_name) { initialised_ = notify_init(app_name.c_str()); }
Notifier::~Notifier() {
  if (initialised_) notify_uninit();
}

Result<void> Notifier::show(const std::string& title, const std::string& body) const {
  if (!initialised_) return err("notifications are not available");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* e = nullptr;
  gboolean ok = notify_notification_show(n, &e);
  g_object_unref(n);
  if (!ok || e) {
    std::string msg = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return err("cannot show the notification: {}", msg);
  }
  return {};
}

std::unique_ptr<Plugin> make_notification_plugin(std::string app_name) {
  return std::make_unique<ServicePlugin>("notification", [app_name](App& app) -> Result<void> {
    app.manage(std::make_shared<Notifier>(app_name));
    return {};
  });
}

}  // namespace fw
