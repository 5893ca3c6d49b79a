/*
 * Counts dictations into the stored `Stats` and derives from them the figures to show.
 * add_dictation is the writing side: it updates the lifetime totals, the day's record and the
 * application's record, then drops the oldest days beyond kKeptDays. stats_view is the reading
 * side, built on the day helpers, and to_json turns its result into JSON. Days are stored under
 * text keys, so format_day and parse_day must agree on the format. Callers pass `today` in, so one
 * computation works with one date throughout.
 */
#include "tivok/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace tivok {
namespace {

using namespace std::chrono;

constexpr uint32_t kU32Max = 4294967295u;

uint32_t cap32(uint64_t v) { return v > kU32Max ? kU32Max : static_cast<uint32_t>(v); }

// Nearest integer, halves away from zero, capped to the unsigned 32-bit range.
uint32_t round32(double v) {
  const double r = std::round(v);
  // The negated test also catches NaN, which with the upper check below keeps the cast inside the
  // range where it is defined.
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return kU32Max;
  return static_cast<uint32_t>(r);
}

bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point at `i` and its length; a malformed byte reads as itself, one byte long.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  // A stray continuation byte, an invalid lead byte or a sequence cut off by the end yields U+FFFD
  // and advances one byte. The caller's loop thus always moves on, and since U+FFFD is not white
  // space, such bytes count as part of a word.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

uint32_t words_on(const Stats& stats, const std::string& key) {
  auto it = stats.days.find(key);
  return it == stats.days.end() ? 0 : it->second.words;
}

}  // namespace

// Zero padding makes text order equal date order for four-digit years; add_dictation relies on
// this when it erases the first map entry as the oldest day.
std::string format_day(Day day) {
  const year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::optional<Day> parse_day(std::string_view text) {
  // Four-digit year, two-digit month and day.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto digits = [&](size_t from, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t k = from; k < from + n; ++k) {
      if (text[k] < '0' || text[k] > '9') return std::nullopt;
      v = v * 10 + (text[k] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  // Digits alone are not enough: 2023-02-30 gets this far and is rejected here.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// A Wednesday has ISO number 3, so index 2, and goes back two days; a Monday stays as it is.
Day monday_of(Day d) {
  const unsigned index = weekday{d}.iso_encoding() - 1;  // Monday 0 ... Sunday 6
  return d - days{index};
}

Day local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The local calendar fields are repacked as a plain date, so a Day here carries no time zone.
  // tm_year counts from 1900 and tm_mon from 0.
  localtime_r(&now, &local);
  return sys_days{year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                  day{static_cast<unsigned>(local.tm_mday)}};
}

uint32_t count_words(std::string_view text) {
  uint32_t words = 0;
  bool in_word = false;
  // next_code_point advances `i`, hence no step in the loop header. A word is counted at its first
  // character, so "a  b" gives 2.
  for (size_t i = 0; i < text.size();) {
    const bool space = is_space(next_code_point(text, i));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// Both ends are inclusive, and keys that are not valid dates are skipped. `days` counts the
// records found in the range, not the calendar days it spans.
DaySum sum_days(const Stats& stats, Day from, Day to) {
  DaySum sum;
  for (const auto& [key, day] : stats.days) {
    auto d = parse_day(key);
    if (!d || *d < from || *d > to) continue;
    sum.speaking_ms += day.speaking_ms;
    sum.words += day.words;
    sum.days += 1;
  }
  return sum;
}

std::set<Day> active_days(const Stats& stats) {
  std::set<Day> out;
  for (const auto& [key, day] : stats.days)
    if (day.words > 0)
      if (auto d = parse_day(key)) out.insert(*d);
  return out;
}

// Walks back from today, or from yesterday when today has no words yet, so an unfinished day does
// not break the streak. One missed day per Monday-based week is bridged but not counted. With
// Tuesday, Sunday and Saturday active and today an idle Wednesday, Monday is bridged and the
// streak is 3.
StreakInfo streak_info(const std::set<Day>& active, Day today) {
  StreakInfo info;
  info.done_today = active.count(today) > 0;
  Day d = info.done_today ? today : today - days{1};
  std::set<Day> spent;  // weeks, by their Monday, whose freeze bridged a missed day
  uint32_t count = 0;
  for (;;) {
    if (active.count(d)) {
      ++count;
      d -= days{1};
      continue;
    }
    const Day m = monday_of(d);
    if (spent.count(m)) break;
    // Two missed days in a row end the streak, and a freeze is spent only when an active day lies
    // behind the gap.
    if (!active.count(d - days{1})) break;
    spent.insert(m);
    d -= days{1};
  }
  if (count == 0) spent.clear();
  info.days = count;
  // In use means any week in the streak spent its freeze, while available looks at the current
  // week only, so both can be true.
  info.freeze_in_use = !spent.empty();
  info.freeze_available = spent.count(monday_of(today)) == 0;
  return info;
}

StatsView stats_view(const Stats& s, Day today) {
  StatsView v;
  v.week_words = sum_days(s, monday_of(today), today).words;
  v.typing_wpm = s.typing_wpm;
  v.assumed_typing_wpm = s.typing_wpm.value_or(40);

  for (const auto& [id, app] : s.apps) v.top_apps.push_back({id, app.name, cap32(app.words)});
  // Equal word counts fall back to the name, and the stable sort keeps stored order when both
  // match. Sorting has to precede the cut to 20.
  std::stable_sort(v.top_apps.begin(), v.top_apps.end(), [](const AppUsage& a, const AppUsage& b) {
    if (a.words != b.words) return a.words > b.words;
    return a.name < b.name;  // byte-wise, a prefix first
  });
  if (v.top_apps.size() > 20) v.top_apps.resize(20);

  // Oldest day first, ending with today; days without a record appear with 0 words.
  for (int k = 6; k >= 0; --k) {
    const std::string date = format_day(today - days{k});
    v.last_7_days.push_back({date, words_on(s, date)});
  }
  v.today_words = words_on(s, format_day(today));

  const double words = static_cast<double>(s.total_words);
  const double speaking_minutes = static_cast<double>(s.total_speaking_ms) / 60000.0;
  // Under 30 seconds of speech the speed stays unset, which also rules out a division by zero. 300
  // words in 120000 ms give 150.
  if (s.total_words > 0 && s.total_speaking_ms >= 30000) v.speaking_wpm = round32(words / speaking_minutes);
  if (v.assumed_typing_wpm > 0)
    v.time_saved_minutes = round32(std::max(words / v.assumed_typing_wpm - speaking_minutes, 0.0));

  v.streak = streak_info(active_days(s), today);
  v.meter_words = static_cast<uint32_t>(std::min<uint64_t>(s.total_words, kMeterTarget));
  v.meter_target = kMeterTarget;
  v.meter_percent = static_cast<float>(std::min(words / kMeterTarget * 100.0, 100.0));
  v.recap_enabled = s.recap_enabled;
  v.total_words = cap32(s.total_words);
  v.total_dictations = cap32(s.total_dictations);
  return v;
}

uint32_t add_dictation(Stats& s, std::string_view final_text, uint64_t samples, const std::optional<TargetApp>& app,
                       Day today) {
  const uint32_t words = count_words(final_text);
  if (words == 0) return 0;
  // 16 samples make one millisecond, so 24000 samples are 1500 ms; the remainder is dropped.
  const uint64_t ms = samples * 1000 / 16000;
  s.total_words += words;
  s.total_speaking_ms += ms;
  s.total_dictations += 1;
  // Creates a zeroed record on the first dictation of the day.
  DayStats& day = s.days[format_day(today)];
  day.words += words;
  day.speaking_ms += ms;
  day.dictations += 1;
  if (app) {
    auto it = std::find_if(s.apps.begin(), s.apps.end(), [&](const auto& e) { return e.first == app->bundle_id; });
    if (it == s.apps.end()) it = s.apps.insert(s.apps.end(), {app->bundle_id, AppStat{}});
    it->second.words += words;
    // The latest name replaces the stored one; the bundle id alone identifies the entry.
    it->second.name = app->name;
  }
  while (s.days.size() > kKeptDays) s.days.erase(s.days.begin());
  return words;
}

uint32_t clamp_typing_wpm(uint32_t wpm) { return wpm == 0 ? 1 : std::min<uint32_t>(wpm, 300); }

nlohmann::ordered_json to_json(const StatsView& v) {
  using nlohmann::ordered_json;
  // An unset speed is written as null, so its key is present either way.
  auto opt = [](const std::optional<uint32_t>& x) { return x ? ordered_json(*x) : ordered_json(nullptr); };
  ordered_json apps = ordered_json::array();
  for (const auto& a : v.top_apps) apps.push_back({{"id", a.id}, {"name", a.name}, {"words", a.words}});
  ordered_json last = ordered_json::array();
  for (const auto& d : v.last_7_days) last.push_back({{"date", d.date}, {"words", d.words}});
  ordered_json out;
  out["total_words"] = v.total_words;
  out["total_dictations"] = v.total_dictations;
  out["today_words"] = v.today_words;
  out["week_words"] = v.week_words;
  out["speaking_wpm"] = opt(v.speaking_wpm);
  out["typing_wpm"] = opt(v.typing_wpm);
  out["assumed_typing_wpm"] = v.assumed_typing_wpm;
  out["time_saved_minutes"] = v.time_saved_minutes;
  out["streak"] = {{"days", v.streak.days},
                   {"freeze_available", v.streak.freeze_available},
                   {"freeze_in_use", v.streak.freeze_in_use},
                   {"done_today", v.streak.done_today}};
  out["meter_words"] = v.meter_words;
  out["meter_target"] = v.meter_target;
  out["meter_percent"] = v.meter_percent;
  out["top_apps"] = std::move(apps);
  out["last_7_days"] = std::move(last);
  out["recap_enabled"] = v.recap_enabled;
  return out;
}

}  // namespace tivok
