#include "logging.h"

#include <algorithm>
#include <memory>

#include "base/log_file.h"
#include "base/log_filter.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_ROOT;

}  // namespace

bool file_log_passes(fw::log::Level level) {
  uint8_t max = std::min<uint8_t>(FILE_LOG_LEVEL.load(std::memory_order_relaxed), 5);
  return static_cast<uint8_t>(level) <= max;
}

uint8_t log_level_number(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return 1;
    case LogLevel::Warn: return 2;
    case LogLevel::Info: return 3;
    case LogLevel::Debug: return 4;
    case LogLevel::Trace: return 5;
  }
  return 4;
}

void apply_log_switches(LogLevel stored_level, bool debug_mode, bool debug_flag) {
  FILE_LOG_LEVEL.store(debug_flag ? 5 : log_level_number(stored_level), std::memory_order_relaxed);
  WEBVIEW_LOGGING.store(debug_flag || debug_mode, std::memory_order_relaxed);
}

fw::Result<void> setup_logging(const LoggingOptions& options) {
  auto env = fw::log::filter_from_env(kLogFilterVariable, options.filter_value);
  FW_TRY_ASSIGN(auto file, fw::log::CappedFile::open(options.log_dir / kLogFileName, kLogFileMaxBytes));

  fw::log::add_console_output(std::move(env.filter), options.headless);
  fw::log::add_file_output(std::shared_ptr<fw::log::CappedFile>(std::move(file)), file_log_passes);
  if (options.webview) {
    auto passes = [](fw::log::Level level) {
      return WEBVIEW_LOGGING.load(std::memory_order_relaxed) && file_log_passes(level);
    };
    fw::log::add_output(
        [sink = options.webview, passes](const fw::log::Record& rec, const std::string& line) {
          if (!passes(rec.level)) return;
          // The interface numbers levels the other way round: trace 1 ... error 5.
          sink("log://log", {{"level", 6 - static_cast<int>(rec.level)}, {"message", line}});
        },
        [passes](fw::log::Level level, std::string_view) { return passes(level); });
  }
  if (env.warning) fw::log::warn(kTarget, "{}", *env.warning);
  return {};
}

std::string_view dictation_text(std::string_view text) {
  return WEBVIEW_LOGGING.load(std::memory_order_relaxed) ? text : std::string_view("[REDACTED]");
}

std::vector<std::string> dictation_notes(const std::vector<std::string>& notes) {
  if (WEBVIEW_LOGGING.load(std::memory_order_relaxed)) return notes;
  std::vector<std::string> labels;
  labels.reserve(notes.size());
  for (const auto& note : notes) labels.push_back(note.substr(0, note.find(' ')));
  return labels;
}

}  // namespace tivok
