/*
 * Decides once per week whether a recap is due, computes its figures from the stored statistics
 * and repeats the check on a background thread.
 */
#include "tivok/weekly_recap.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "fw/app.h"
#include "fw/app_threads.h"
#include "notify/notify.h"
#include "tivok/manager.h"

namespace tivok {

uint32_t recap_minutes(uint32_t words, uint64_t speaking_ms, std::optional<uint32_t> typing_wpm) {
  const uint32_t wpm = typing_wpm.value_or(40);
  if (wpm == 0) return 0;
  // 1200 words at 40 per minute take 30 minutes; with 480000 ms spoken, 22 are saved.
  const double minutes = std::max(static_cast<double>(words) / wpm - static_cast<double>(speaking_ms) / 60000.0, 0.0);
  const double rounded = std::round(minutes);
  return rounded >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(rounded);
}

std::optional<TextParams> weekly_recap_check(TivokManager& manager) {
  std::optional<TextParams> recap;
  const Day today = manager.today();
  manager.update([&](TivokState& s) {
    if (!s.stats.recap_enabled) return;
    const Day monday = monday_of(today);
    const std::string week = format_day(monday);
    if (week == s.stats.last_recap_week) return;
    // Marked before the sums are known, so a week without words is not examined again at the next
    // check.
    s.stats.last_recap_week = week;
    // Previous Monday through Sunday. The streak below is counted as of today instead.
    const DaySum sum = sum_days(s.stats, monday - std::chrono::days{7}, monday - std::chrono::days{1});
    if (sum.words == 0) return;
    const uint32_t minutes = recap_minutes(sum.words, sum.speaking_ms, s.stats.typing_wpm);
    const uint32_t streak = streak_info(active_days(s.stats), today).days;
    recap = TextParams{{"words", std::to_string(sum.words)},
                       {"days", std::to_string(sum.days)},
                       {"minutes", std::to_string(minutes)},
                       {"streak", std::to_string(streak)}};
  });
  return recap;
}

void spawn_weekly_recap(fw::App& app, std::shared_ptr<TivokManager> manager) {
  // The thread shares ownership of the manager but holds `app` by reference, so `app` must outlive
  // it.
  fw::app_threads(app).spawn([&app, manager = std::move(manager)] {
    do {
      if (auto params = weekly_recap_check(*manager)) show_recap_notification(app, *params);
    } while (!fw::app_threads(app).wait_for_stop(std::chrono::hours{6}));
  });
}

}  // namespace tivok
