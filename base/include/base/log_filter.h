#pragma once
// The console filter: directives "[target=]level" separated by ",", optionally followed by "/regex".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"

namespace fw::log {

// 0 passes nothing; otherwise the most verbose level that passes, numbered as `Level`.
enum class LevelFilter : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Directive {
  std::optional<std::string> target;  // none: every target
  LevelFilter level;
};

class ConsoleFilter {
 public:
  explicit ConsoleFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {}
  // Every target up to info.
  static ConsoleFilter standard();

  // The directive with the longest target that is a prefix of `target` decides; none drops the line.
  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Parses the whole value; the error names what was rejected.
Result<ConsoleFilter> parse_filter_spec(std::string_view spec);

struct EnvFilter {
  ConsoleFilter filter;
  std::optional<std::string> warning;  // to be logged once the logger is installed
};

// The filter from an environment value (null when unset). A value that is unset, not UTF-8 or blank
// gives the standard filter; an invalid one gives it too, with a warning naming `variable`.
EnvFilter filter_from_env(const char* variable, const char* value);

// Writes to standard error (or standard output) the lines `filter` lets through.
int add_console_output(ConsoleFilter filter, bool to_stderr);

}  // namespace fw::log
