/*
 * Words a notification in the settings' interface language and hands it to the application's
 * notifier; the variants for commands and the recap end in the same function, and the recap first
 * turns its counts into phrases.
 */
#include "notify/notify.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "base/log.h"
#include "fw/app.h"
#include "fw/services.h"
#include "log_target.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"

namespace tivok {
namespace {
constexpr const char* kTarget = TIVOK_LOG_TARGET("notify");
}

void show_notification(fw::App& app, const std::string& key, const TextParams& params) {
  const std::string language = load_settings_without_keys(app).app_language;
  const std::string title = translate(language, key + ".title", params);
  const std::string body = translate(language, key + ".body", params);
  // The application may hold no notifier; the notice is then dropped and the log gets the key, not
  // the worded text.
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

TextParams recap_body_params(std::string_view language, const TextParams& counts) {
  // The interface's own counted phrases.
  static constexpr std::pair<const char*, const char*> kPhrases[] = {
      {"words", "today.words"}, {"days", "stats.streak.days"}, {"minutes", "stats.saved.value"}, {"streak", "stats.streak.days"}};
  TextParams out;
  for (const auto& [name, value] : counts) {
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    const auto phrase = std::find_if(std::begin(kPhrases), std::end(kPhrases), [&](const auto& p) { return name == p.first; });
    // A value is reworded only if it is a whole number from end to end. "12" passes; "12x" and
    // "1,200" stop at the "x" and the comma, so they go through unchanged, as does a name without
    // a phrase.
    if (ec != std::errc() || end != value.data() + value.size() || phrase == std::end(kPhrases)) {
      out.emplace_back(name, value);
      continue;
    }
    // The phrase can show the caller's own text through "formatted", while the parsed number picks
    // the plural form.
    out.emplace_back(name, translate_count(language, phrase->second, n, {{"formatted", value}}));
  }
  return out;
}

void show_recap_notification(fw::App& app, const TextParams& counts) {
  show_notification(app, "notify.recap", recap_body_params(load_settings_without_keys(app).app_language, counts));
}

}  // namespace tivok
