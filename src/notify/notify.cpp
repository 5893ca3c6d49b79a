#include "notify/notify.h"

#include "base/log.h"
#include "fw/app.h"
#include "fw/services.h"
#include "log_target.h"
#include "settings/store.h"

namespace tivok {
namespace {
constexpr const char* kTarget = TIVOK_LOG_TARGET("notify");
}

void show_notification(fw::App& app, const std::string& key, const TextParams& params) {
  const std::string language = load_settings(app).app_language;
  const std::string title = translate(language, key + ".title", params);
  const std::string body = translate(language, key + ".body", params);
  auto notifier = app.try_state<fw::Notifier>();
  if (!notifier) {
    fw::log::warn(kTarget, "Notifications are not available: {}", key);
    return;
  }
  if (auto r = notifier->show(title, body); !r) fw::log::warn(kTarget, "Could not show a notification: {}", r.error());
}

void show_command_notification(fw::App& app, const std::string& kind) {
  show_notification(app, "notify.command." + kind);
}

}  // namespace tivok
