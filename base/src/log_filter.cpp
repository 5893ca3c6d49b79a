/*
 * Turns a filter text into directives and decides with them which console lines appear. The text
 * is split at "/", the first half at ",", and each item at "="; the resulting list is searched
 * anew for every line. Reading from the environment wraps this parser, so a bad value yields the
 * standard filter and a warning instead of a failure.
 */
#include "base/log_filter.h"

#include <memory>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "base/ascii.h"
#include "base/utf8.h"

namespace fw::log {
namespace {

// Matches the whole word in either case: "WARN" is a level, "warning" is not.
std::optional<LevelFilter> parse_level(std::string_view word) {
  static constexpr std::pair<const char*, LevelFilter> kNames[] = {
      {"off", LevelFilter::Off},     {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},   {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace}};
  for (auto [name, level] : kNames) {
    if (fw::ascii_iequals(name, word)) return level;
  }
  return std::nullopt;
}

// Empty parts are kept: "a,,b" gives three and an empty text gives one, so callers may read the
// first part without a check. The loop runs one past the end to emit the last part. The views
// point into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// "debug" alone is a level for every target, while "net" alone, not being a level, is a target at
// trace; "net=" means the same. "net=loud" and "a=b=c" are errors.
Result<Directive> parse_item(std::string_view item) {
  auto parts = split(item, '=');
  if (parts.size() > 2) return err("invalid logging spec '{}'", item);
  if (parts.size() == 1) {
    if (auto level = parse_level(parts[0])) return Directive{std::nullopt, *level};
    return Directive{std::string(parts[0]), LevelFilter::Trace};
  }
  if (parts[1].empty()) return Directive{std::string(parts[0]), LevelFilter::Trace};
  auto level = parse_level(parts[1]);
  if (!level) return err("invalid logging spec '{}'", parts[1]);
  return Directive{std::string(parts[0]), *level};
}

}  // namespace

ConsoleFilter ConsoleFilter::standard() { return ConsoleFilter({Directive{std::nullopt, LevelFilter::Info}}); }

// With "info,net=debug", a debug line from "net::http" matches both; "net" is longer (3 > 0), so
// it passes. The same line from "ui" falls to info and is dropped. Prefixes are plain text: "net"
// also covers "network".
bool ConsoleFilter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (d.target && !target.starts_with(*d.target)) continue;
    size_t len = d.target ? d.target->size() : 0;
    if (!best || len > (best->target ? best->target->size() : 0)) best = &d;
  }
  // Off is 0 and levels start at 1, so no line passes it.
  return best && static_cast<uint8_t>(level) <= static_cast<uint8_t>(best->level);
}

Result<ConsoleFilter> parse_filter_spec(std::string_view spec) {
  auto halves = split(spec, '/');
  // The pattern itself therefore cannot contain "/".
  if (halves.size() > 2) return err("invalid logging spec '{}' (too many '/'s)", spec);

  std::vector<Directive> directives;
  for (std::string_view raw : split(halves[0], ',')) {
    std::string_view item = trim_unicode_space(raw);
    // Blank items are skipped, so a trailing comma does no harm.
    if (item.empty()) continue;
    FW_TRY_ASSIGN(Directive d, parse_item(item));
    auto same = std::find_if(directives.begin(), directives.end(), [&](const Directive& o) { return o.target == d.target; });
    // A later directive for the same target replaces the earlier one: "a=warn,a=debug" leaves only
    // a=debug.
    if (same != directives.end()) *same = std::move(d);
    else directives.push_back(std::move(d));
  }
  if (halves.size() == 2) {
    try {
      // std::regex throws on a bad pattern; the exception is turned into an error result here.
      std::regex re{std::string(halves[1])};
    } catch (const std::regex_error& e) {
      return err("invalid regex filter - {}", e.what());
    }
  }
  // A text without directives, such as ",", lets only errors through, unlike a blank environment
  // value.
  if (directives.empty()) directives.push_back({std::nullopt, LevelFilter::Error});
  return ConsoleFilter(std::move(directives));
}

EnvFilter filter_from_env(const char* variable, const char* value) {
  if (!value) return {ConsoleFilter::standard(), std::nullopt};
  std::string_view v = value;
  // Validity is tested first because the trimming requires valid UTF-8.
  if (!is_valid_utf8(v) || trim_unicode_space(v).empty()) return {ConsoleFilter::standard(), std::nullopt};
  auto parsed = parse_filter_spec(v);
  if (parsed) return {std::move(*parsed), std::nullopt};
  return {ConsoleFilter::standard(),
          fmt::format("Invalid {} value '{}': error parsing logger filter: {}. Falling back to info-level console logging",
                      variable, v, parsed.error())};
}

int add_console_output(ConsoleFilter filter, bool to_stderr) {
  FILE* stream = to_stderr ? stderr : stdout;
  // Both lambdas use one filter, so the output and `enabled` give the same answer for a line.
  auto shared = std::make_shared<ConsoleFilter>(std::move(filter));
  return add_output(
      [shared, stream](const Record& rec, const std::string& line) {
        if (!shared->enabled(rec.level, rec.target)) return;
        std::fputs(line.c_str(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
      },
      [shared](Level level, std::string_view target) { return shared->enabled(level, target); });
}

}  // namespace fw::log
