#pragma once
// The statistics view over the stored `Stats`: totals, today and this week, speaking speed, time
// saved against typing, the day streak with its weekly freeze, the top applications, the last
// seven days and the lifetime word meter.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tivok/state.h"

namespace tivok {

using Day = std::chrono::sys_days;

// "%Y-%m-%d" both ways; nullopt for text that is not such a date.
std::string format_day(Day day);
std::optional<Day> parse_day(std::string_view text);
// The Monday of the week holding `day`.
Day monday_of(Day day);
// Today's date in the local time zone.
Day local_today();

// Maximal runs of characters that are not Unicode white space.
uint32_t count_words(std::string_view text);

struct StreakInfo {
  uint32_t days = 0;
  bool freeze_available = true;
  bool freeze_in_use = false;
  bool done_today = false;
  bool operator==(const StreakInfo&) const = default;
};

struct AppUsage {
  std::string id;
  std::string name;
  uint32_t words = 0;
  bool operator==(const AppUsage&) const = default;
};

struct DayWords {
  std::string date;
  uint32_t words = 0;
  bool operator==(const DayWords&) const = default;
};

struct StatsView {
  uint32_t total_words = 0;
  uint32_t total_dictations = 0;
  uint32_t today_words = 0;
  uint32_t week_words = 0;
  std::optional<uint32_t> speaking_wpm;
  std::optional<uint32_t> typing_wpm;
  uint32_t assumed_typing_wpm = 40;
  uint32_t time_saved_minutes = 0;
  StreakInfo streak;
  uint32_t meter_words = 0;
  uint32_t meter_target = 1250000;
  float meter_percent = 0;
  std::vector<AppUsage> top_apps;
  std::vector<DayWords> last_7_days;
  bool recap_enabled = true;
};

struct DaySum {
  uint64_t speaking_ms = 0;
  uint32_t words = 0;
  uint32_t days = 0;
};

// The application a dictation went into.
struct TargetApp {
  std::string bundle_id;
  std::string name;
};

inline constexpr uint32_t kMeterTarget = 1250000;
inline constexpr size_t kKeptDays = 400;

DaySum sum_days(const Stats& stats, Day from, Day to);
std::set<Day> active_days(const Stats& stats);
StreakInfo streak_info(const std::set<Day>& active, Day today);
StatsView stats_view(const Stats& stats, Day today);

// Counts one dictation into `stats`; returns its word count (0 leaves `stats` as it was).
uint32_t add_dictation(Stats& stats, std::string_view final_text, uint64_t samples,
                       const std::optional<TargetApp>& app, Day today);
// 0 becomes 1, above 300 becomes 300.
uint32_t clamp_typing_wpm(uint32_t wpm);

nlohmann::ordered_json to_json(const StatsView& view);

}  // namespace tivok
