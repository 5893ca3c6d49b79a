/*
 * Records a finished dictation's statistics and, at most once a day, notifies the user that the
 * text came out in a language they did not list. record_dictation_statistics is the entry point:
 * it does nothing without a TivokManager in the app state, records first, then checks the
 * language, and emits the status event last. unexpected_language takes its detector as a function
 * and holds the decision alone, without needing the app or the manager.
 */
#include "dictation/dictation_stats.h"

#include "formatter/language_detect.h"
#include "formatter/text.h"
#include "fw/app.h"
#include "managers/transcription/language.h"
#include "notify/notify.h"
#include "formatter/output_language.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "tivok/manager.h"

namespace tivok {
namespace {

constexpr size_t kNoticeLetters = 24;

std::string language_name(const std::string& code) { return language_name_for_code(code).value_or(code); }

void maybe_show_wrong_language_notice(fw::App& app, TivokManager& manager, const std::string& text,
                                      const AppSettings& settings) {
  const auto detected = unexpected_language(
      text, [&] { return detect_text_language(text, {}); }, settings.selected_language, settings.my_languages);
  // The claim is tested last, so a day's single notice is not used up by a text that gives no
  // reason for one.
  if (!detected || !manager.claim_language_hint_today()) return;
  const std::string pinned = formatter::primary_language_subtag(settings.selected_language);
  show_notification(app, "notify.wrongLanguage",
                    {{"detected", language_name(*detected)}, {"pinned", language_name(pinned)}});
}

}  // namespace

std::optional<std::string> unexpected_language(std::string_view text,
                                               const std::function<std::optional<std::string>()>& detect,
                                               const std::string& selected_language,
                                               const std::vector<std::string>& my_languages) {
  if (selected_language.empty() || selected_language == "auto") return std::nullopt;
  // Exactly 24 letters is still too short; the detector is asked from 25 on.
  if (formatter::count_letters(text) <= kNoticeLetters) return std::nullopt;
  const std::optional<std::string> detected = detect();
  if (!detected || detected->size() != 2) return std::nullopt;
  // With "de-DE" selected and "en-US" among the user's languages, a detected "de" or "en" ends in
  // nothing, while "fr" is returned.
  if (*detected == formatter::primary_language_subtag(selected_language)) return std::nullopt;
  for (const auto& mine : my_languages)
    if (*detected == formatter::primary_language_subtag(mine)) return std::nullopt;
  return detected;
}

void record_dictation_statistics(fw::App& app, const std::string& final_text, uint64_t samples,
                                 const std::optional<FrontmostTarget>& target) {
  auto manager = app.try_state<TivokManager>();
  if (!manager) return;
  const std::optional<TargetApp> into =
      target ? std::optional<TargetApp>(TargetApp{target->bundle_id, target->name}) : std::nullopt;
  // Totals, the first dictation and the milestones with their event and notification.
  record_dictation(app, final_text, samples, into);
  maybe_show_wrong_language_notice(app, *manager, final_text, load_settings_without_keys(app));
  app.emit("tivok-status-changed", nullptr);
}

}  // namespace tivok
