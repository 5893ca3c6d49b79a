#pragma once
// The application's logger: console, the capped log file and the interface output.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "settings/enums.h"

namespace fw {
class App;
}

namespace tivok {

// Most verbose level the file and interface outputs pass: 1 error .. 5 trace (above 5 counts as 5).
inline std::atomic<uint8_t> FILE_LOG_LEVEL{4};
// While off, nothing reaches the interface.
inline std::atomic<bool> WEBVIEW_LOGGING{false};

inline constexpr const char* kLogFilterVariable = "TIVOK_LOG";
inline constexpr const char* kLogFileName = "tivok-derizur.log";
inline constexpr uint64_t kLogFileMaxBytes = 500'000;

bool file_log_passes(fw::log::Level level);

// The FILE_LOG_LEVEL number of a stored level: error 1 .. trace 5.
uint8_t log_level_number(LogLevel level);
// The switches as a start sets them: FILE_LOG_LEVEL from the stored level and WEBVIEW_LOGGING from
// debug mode; with --debug, trace and on instead.
void apply_log_switches(LogLevel stored_level, bool debug_mode, bool debug_flag);

// Emits an event to every window; the interface output sends "log://log" through it.
using EventSink = std::function<void(const std::string& name, const nlohmann::json& payload)>;

struct LoggingOptions {
  bool headless = false;           // console on standard error instead of standard output
  std::filesystem::path log_dir;   // created when missing
  const char* filter_value = nullptr;  // the log-filter variable's value, null when unset
  EventSink webview;               // optional
  bool debug = false;              // --debug: a headless job's console shows what the filter lets through
};

// Installs the three outputs, then logs the filter's fallback warning if there is one.
fw::Result<void> setup_logging(const LoggingOptions& options);

// A line the interface writes into this logger ("plugin:log|log"): `level` numbered as the
// interface output numbers it (trace 1 .. error 5), `message` text, an optional `location` that
// names the writer ("webview:<location>" as the target, else "webview"). The line passes the same
// outputs and filters as the backend's own.
fw::Result<void> write_page_line(const nlohmann::json& args);

// The operation "log:log" among the pages' platform operations; the permission table decides
// which windows may call it.
void register_log_operation(fw::App& app);

// The text of a dictation as it may appear in a log line: "[REDACTED]", in debug mode too.
std::string_view dictation_text(std::string_view text);
// The text with its secrets replaced by "[REDACTED]": every non-blank one of `keys`, the token after
// "Bearer " and any "sk-" token, so that provider answers and errors can be logged.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& keys = {});
// Guard notes such as "number-dropped 42": whole in debug mode, else only their labels, since the
// values come from the dictation.
std::vector<std::string> dictation_notes(const std::vector<std::string>& notes);

}  // namespace tivok
