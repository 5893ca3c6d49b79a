/*
 * Builds the error texts for unknown spellings, reads log levels in their looser forms, and turns
 * the two period settings into seconds.
 */
#include "settings/enums.h"

#include "base/ascii.h"

namespace tivok {

std::string expected_variants(const std::string_view* names, size_t count) {
  if (count == 0) return "no variants";
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view text, const std::string_view* names, size_t count) {
  return fmt::format("unknown variant `{}`, expected {}", text, expected_variants(names, count));
}

// Matches the lowered text but quotes the original in the error, so "WARN" gives Warn and "Loud"
// is reported as `Loud`.
fw::Result<LogLevel> EnumSpec<LogLevel>::parse(std::string_view text) {
  const std::string lower = fw::ascii_lower(text);
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == lower) return static_cast<LogLevel>(i);
  return fw::Err{unknown_variant(text, names.data(), names.size())};
}

fw::Result<LogLevel> EnumSpec<LogLevel>::read_json(const nlohmann::json& v) {
  constexpr const char* expected = "a string or integer representing log level";
  if (v.is_string()) return parse(v.get_ref<const std::string&>());
  // A non-negative number may be held as signed or unsigned, so both are accepted. 3 gives Info,
  // at index 2; 0 and 6 fail as values out of range, while -1 and 2.5 fail as a wrong type.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    uint64_t n = v.get<uint64_t>();
    if (n >= 1 && n <= 5) return static_cast<LogLevel>(n - 1);
    return fw::json_read::invalid_value(v, "1-5");
  }
  return fw::json_read::invalid_type(v, expected);
}

// Never and Immediately both give 0, so a caller must look at the setting itself to tell them
// apart.
uint64_t unload_timeout_seconds(ModelUnloadTimeout t) {
  switch (t) {
    case ModelUnloadTimeout::Never:
    case ModelUnloadTimeout::Immediately: return 0;
    case ModelUnloadTimeout::Min2: return 120;
    case ModelUnloadTimeout::Min5: return 300;
    case ModelUnloadTimeout::Min10: return 600;
    case ModelUnloadTimeout::Min15: return 900;
    case ModelUnloadTimeout::Hour1: return 3600;
    case ModelUnloadTimeout::Sec15: return 15;
  }
  return 0;
}

uint64_t retention_seconds(RecordingRetentionPeriod p) {
  switch (p) {
    case RecordingRetentionPeriod::Never:
    case RecordingRetentionPeriod::PreserveLimit: return 0;
    // Days of 86400 seconds: 3, 14, and 90 for the three months.
    case RecordingRetentionPeriod::Days3: return 259200;
    case RecordingRetentionPeriod::Weeks2: return 1209600;
    case RecordingRetentionPeriod::Months3: return 7776000;
  }
  return 0;
}

}  // namespace tivok
