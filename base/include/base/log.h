#pragma once
// The one logging facade. Every line has a level and a target (the writer's module path); the
// installed outputs each filter and write the formatted line "[date][time][target][LEVEL] message".
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace fw::log {

// Numbered as the file filter counts them: 1 error .. 5 trace.
enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level level);  // "ERROR", "WARN", ...

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
};

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC, without a line feed.
std::string format_line(const Record& record);

using Output = std::function<void(const Record& record, const std::string& line)>;

// Whether an output takes lines of this level and target; an output without one takes every line.
using Accepts = std::function<bool(Level level, std::string_view target)>;

// Adds an output; returns an id for remove_output. Outputs run under the logger's lock, in order.
int add_output(Output output, Accepts accepts = nullptr);
// True when some output takes such a line: lines that cost to build are built only then.
bool enabled(Level level, std::string_view target);
void remove_output(int id);
void clear_outputs();

// Writes to standard error (or standard output) every line up to `max_level`.
int add_console_output(Level max_level, bool to_stderr = true);

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace fw::log
