/*
 * Polls the text field that has the focus after a paste and turns an edit that holds still into a
 * dictionary suggestion for the user to accept or decline. The spawned thread runs the polling
 * loop, which hands over a correction once two readings in a row agree. Suggestions, declined
 * words and accepted entries live in the application settings and change inside the settings
 * backend's update, where the current lists are checked too. An answer refers back to a stored
 * suggestion by its exact wanted text.
 */
#include "tivok/learn/watcher.h"

#include "accessibility.h"
#include "base/log.h"
#include "formatter/text.h"
#include "fw/app.h"
#include "fw/app_threads.h"
#include "log_target.h"
#include "notify/notify.h"
#include "settings/store.h"
#include "tivok/learn/words.h"
#include "tivok/manager.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("tivok::learn");
constexpr size_t kMaxSuggestions = 20;
constexpr size_t kMaxDeclined = 200;

// `lower` must already be lower-cased; only `other` is folded here, so a caller folds its word
// once for a whole list.
bool same_ignoring_case(const std::string& lower, const std::string& other) {
  return lower == text::to_lower_full(other);
}

// Whether the wanted word is in the dictionary, declined, or already waiting for an answer.
bool already_known(const AppSettings& s, const std::string& wanted) {
  const std::string w = text::to_lower_full(wanted);
  for (const auto& word : s.custom_words)
    if (same_ignoring_case(w, word)) return true;
  // Only the target side counts: a word that some replacement already produces is known, whatever
  // was heard.
  for (const auto& r : s.replacements)
    if (same_ignoring_case(w, r.to)) return true;
  for (const auto& d : s.learn_declined)
    if (same_ignoring_case(w, d)) return true;
  for (const auto& p : s.learn_suggestions)
    if (same_ignoring_case(w, p.wanted)) return true;
  return false;
}

}  // namespace

bool should_watch_paste(const AppSettings& settings, const std::string& pasted) {
  // An unset option counts as off.
  if (!settings.learn_corrections.value_or(false)) return false;
  // A correction is located by an unchanged word beside it, so a one-word paste could never yield
  // one.
  return text::split_whitespace(text::to_u32(pasted)).size() >= 2;
}

void spawn_correction_watcher(fw::App& app, std::string pasted) {
  // The text moves into the closure because the thread can outlast this call; `app` is held by
  // reference and must outlive the thread.
  fw::app_threads(app).spawn([&app, pasted = std::move(pasted)] { watch_for_corrections(app, pasted); });
}

void watch_for_corrections(fw::App& app, const std::string& pasted, const WatchTiming& timing) {
  using Clock = std::chrono::steady_clock;
  // True once the application is quitting: the watch ends there.
  auto pause = [&](std::chrono::milliseconds d) {
    if (!timing.sleep) return fw::app_threads(app).wait_for_stop(d);
    timing.sleep(d);
    return fw::app_threads(app).stopping();
  };
  auto now = [&] { return timing.now ? timing.now() : Clock::now(); };

  if (pause(timing.first_wait)) return;
  auto service = app.try_state<AccessibilityService>();
  if (!service || !service->ax) return;
  // Looked up once, so each later reading asks for the value of this same element.
  auto element = focused_element_kind(app);
  if (!element) return;
  const auto started = now();
  std::optional<LearnSuggestion> pending;
  for (;;) {
    const auto elapsed = now() - started;
    // The cast drops fractions of a second: with a limit of 44, a check at 44.9 s goes on and one
    // at 45 s ends the watch. A negative elapsed time never ends it.
    if (elapsed >= Clock::duration::zero() && std::chrono::duration_cast<std::chrono::seconds>(elapsed) > timing.limit)
      return;
    if (pause(timing.interval)) return;
    auto value = ax_string_attribute(*service->ax, *element, "AXValue");
    if (!value) return;
    auto candidate = learn::find_correction(pasted, *value);
    // A word still being typed differs from one reading to the next. Readings A, B, B suggest B,
    // while A, nothing, A does not suggest yet, because an empty reading also replaces `pending`.
    if (candidate && pending && *candidate == *pending) {
      suggest_correction(app, *candidate);
      return;
    }
    pending = std::move(candidate);
  }
}

void suggest_correction(fw::App& app, const LearnSuggestion& suggestion) {
  bool stored = false;
  auto saved = settings_backend(&app).update([&](AppSettings& s) {
    // Checked again inside the update, since learning may have been switched off or the word
    // answered while the watch ran.
    if (!s.learn_corrections.value_or(false) || already_known(s, suggestion.wanted)) return;
    fw::log::debug(kTarget, "Suggested a correction ({} chars)", text::to_u32(suggestion.wanted).size());
    s.learn_suggestions.push_back(suggestion);
    // The list grows at the back, so erasing from the front drops the oldest entries and keeps the
    // newest 20.
    if (s.learn_suggestions.size() > kMaxSuggestions)
      s.learn_suggestions.erase(s.learn_suggestions.begin(),
                                s.learn_suggestions.end() - static_cast<std::ptrdiff_t>(kMaxSuggestions));
    stored = true;
  });
  if (!saved || !stored) return;
  app.emit("learn-suggestions-changed", nullptr);

  bool notify = false;
  if (auto manager = app.try_state<TivokManager>()) {
    manager->update([&](TivokState& state) {
      const std::string today = format_day(manager->today());
      // The first stored suggestion of a day records the date and notifies; later ones that day
      // only emit the event.
      if (state.learn_notice_date != today) {
        state.learn_notice_date = today;
        notify = true;
      }
    });
  }
  if (notify) show_notification(app, "notify.learn.suggest", {{"word", suggestion.wanted}});
}

std::string answer_learn_suggestion(fw::App& app, const std::string& wanted, bool add) {
  auto& settings = settings_backend(&app);
  std::optional<std::string> heard;
  (void)settings.update([&](AppSettings& s) {
    auto it = std::find_if(s.learn_suggestions.begin(), s.learn_suggestions.end(),
                           [&](const LearnSuggestion& p) { return p.wanted == wanted; });
    if (it != s.learn_suggestions.end()) {
      heard = it->heard;
      s.learn_suggestions.erase(it);
    }
    // A refusal is recorded even when the suggestion has already left the list, so `already_known`
    // still blocks the word.
    if (!add) {
      s.learn_declined.push_back(wanted);
      if (s.learn_declined.size() > kMaxDeclined)
        s.learn_declined.erase(s.learn_declined.begin(),
                               s.learn_declined.end() - static_cast<std::ptrdiff_t>(kMaxDeclined));
    }
  });
  if (!add) return "declined";
  // Without the stored suggestion there is no heard text, so accepting the same one twice adds
  // nothing the second time.
  if (!heard) return "gone";
  // A word close to an everyday one is stored as a pair tied to what was heard, not as a custom
  // word. Blank heard text cannot form such a pair, so the word then goes to the dictionary.
  const bool exact = watch::near_common_word(wanted) && !text::split_whitespace(text::to_u32(*heard)).empty();
  (void)settings.update([&](AppSettings& s) {
    if (exact) s.replacements.push_back(Replacement{*heard, wanted});
    else s.custom_words.push_back(wanted);
  });
  if (exact) {
    fw::log::info(kTarget, "Added a replacement from an accepted suggestion");
    return "exact";
  }
  fw::log::info(kTarget, "Added a word to the dictionary from an accepted suggestion");
  return "added";
}

}  // namespace tivok
