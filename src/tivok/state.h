#pragma once
// The product state `tivok_state.json` in the data folder: first run, usage statistics, usage
// event bookkeeping and milestones.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tivok {

struct DayStats {
  uint32_t words = 0;
  uint64_t speaking_ms = 0;
  uint32_t dictations = 0;
  bool operator==(const DayStats&) const = default;
};

struct AppStat {
  std::string name;
  uint64_t words = 0;
  bool operator==(const AppStat&) const = default;
};

struct Stats {
  uint64_t total_words = 0;
  uint64_t total_speaking_ms = 0;
  uint64_t total_dictations = 0;
  std::map<std::string, DayStats> days;  // "%Y-%m-%d", ascending
  std::vector<std::pair<std::string, AppStat>> apps;
  std::optional<uint32_t> typing_wpm;
  bool recap_enabled = true;
  std::string last_recap_week;
  bool operator==(const Stats&) const = default;
};

struct Analytics {
  bool opt_in = false;
  std::vector<std::string> sent;
  bool prompted = false;
  std::string last_version;
  std::string last_crash;
  bool operator==(const Analytics&) const = default;
};

struct Unlocked {
  std::string id;
  int64_t at = 0;
  bool operator==(const Unlocked&) const = default;
};

struct AchievementState {
  std::vector<Unlocked> unlocked;
  std::vector<std::string> pending;
  bool notify = true;
  bool operator==(const AchievementState&) const = default;
};

struct TivokState {
  int64_t first_run_at = 0;
  std::string language_hint_date;
  std::string learn_notice_date;
  Stats stats;
  Analytics analytics;
  AchievementState achievements;
  bool operator==(const TivokState&) const = default;

  // The state of `dir`, or the default one when the file is missing or unreadable. A file that
  // exists but does not parse is kept aside as "tivok_state.json.corrupt-<epoch>".
  static TivokState load(const std::filesystem::path& dir);
};

inline constexpr const char* kStateFileName = "tivok_state.json";

// The strict reader: unknown keys are skipped; duplicate, missing, mistyped or out-of-range keys
// and trailing text fail.
fw::Result<TivokState> parse_state(const std::string& text);
// Two-space indented JSON, every key in its fixed order, no final line break.
std::string serialize_state(const TivokState& state);
// Writes "tivok_state.json.tmp" and renames it over the file; creates the folder first.
fw::Result<void> save_state(const std::filesystem::path& dir, const TivokState& state);

}  // namespace tivok
