/*
 * Connects the log outputs and provides the helpers that keep private text out of messages.
 * apply_log_switches stores two atomic switches that the file and web view filters read as records
 * arrive, so a changed setting takes effect without another setup_logging. Lines from the web page
 * come in through the "log:log" operation and write_page_line, which validates them and writes
 * them to the same log. redact_secrets and dictation_notes must be called by the code that builds
 * a message; nothing here applies them to records on its own.
 */
#include "logging.h"

#include <algorithm>
#include <memory>

#include "base/log_file.h"
#include "base/log_filter.h"
#include "fw/app.h"
#include "fw/platform_ops.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_ROOT;

}  // namespace

bool file_log_passes(fw::log::Level level) {
  // Levels run from 1 for error to 5 for trace, and a record passes when its number is not above
  // the switch: with 3, info passes and debug (4) does not.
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
  // Reached only by a value outside the enumerators, which is then treated as debug.
  return 4;
}

void apply_log_switches(LogLevel stored_level, bool debug_mode, bool debug_flag) {
  // The debug flag overrides the stored level with trace, while debug mode alone opens the web
  // view output and leaves the file level as stored.
  FILE_LOG_LEVEL.store(debug_flag ? 5 : log_level_number(stored_level), std::memory_order_relaxed);
  WEBVIEW_LOGGING.store(debug_flag || debug_mode, std::memory_order_relaxed);
}

fw::Result<void> setup_logging(const LoggingOptions& options) {
  auto env = fw::log::filter_from_env(kLogFilterVariable, options.filter_value);
  FW_TRY_ASSIGN(auto file, fw::log::CappedFile::open(options.log_dir / kLogFileName, kLogFileMaxBytes));

  // A command-line job's standard error holds its error lines: what it tells along the way goes
  // to the log file, unless asked for with --debug or the filter variable.
  if (options.headless && !options.debug && options.filter_value == nullptr)
    env.filter = fw::log::ConsoleFilter({{std::nullopt, fw::log::LevelFilter::Warn}});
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
  // Reported last, so that the outputs added above can receive the warning.
  if (env.warning) fw::log::warn(kTarget, "{}", *env.warning);
  return {};
}

fw::Result<void> write_page_line(const nlohmann::json& args) {
  if (!args.is_object()) return fw::err("the log line must be an object");
  const auto level = args.find("level");
  if (level == args.end() || !level->is_number_integer()) return fw::err("level must be a number from 1 to 5");
  const int n = level->get<int>();
  if (n < 1 || n > 5) return fw::err("level must be a number from 1 to 5");
  const auto message = args.find("message");
  if (message == args.end() || !message->is_string()) return fw::err("message must be a text");
  std::string target = "webview";
  if (const auto location = args.find("location"); location != args.end() && !location->is_null()) {
    if (!location->is_string()) return fw::err("location must be a text");
    const auto& text = location->get_ref<const std::string&>();
    if (!text.empty()) target += ":" + text;
  }
  // Interface lines are one line each: a page cannot forge further lines in the file.
  std::string line = message->get<std::string>();
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  // The target loses its brackets as well: location "a[b]" ends as "webview:a_b_".
  for (char& c : target)
    if (c == '\n' || c == '\r' || c == ']' || c == '[') c = '_';
  fw::log::write(static_cast<fw::log::Level>(6 - n), target, line);
  return {};
}

void register_log_operation(fw::App& app) {
  app.platform_ops().add("log:log", [](fw::App&, const fw::Invocation& inv) -> fw::Result<fw::json> {
    FW_TRY(write_page_line(inv.args));
    return fw::json(nullptr);
  });
}

std::string_view dictation_text(std::string_view) { return "[REDACTED]"; }

namespace {

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool key_char(char c) { return token_char(c) && c != '.' && c != '~' && c != '+' && c != '/' && c != '='; }

bool starts_with_ci(std::string_view text, size_t at, std::string_view word) {
  // The word must be given in lower case, and the start index must not exceed the text size, or
  // the unsigned subtraction wraps.
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = text[at + i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != word[i]) return false;
  }
  return true;
}

constexpr std::string_view kRedacted = "[REDACTED]";
// Shorter runs after "sk-" are ordinary words ("sk-learn").
constexpr size_t kMinSkToken = 8;

}  // namespace

std::string redact_secrets(std::string_view text, const std::vector<std::string>& keys) {
  std::string out(text);
  // The longest key first, so that a key inside another goes with it.
  std::vector<std::string> sorted;
  for (const auto& key : keys) {
    const auto first = key.find_first_not_of(" \t\r\n");
    // A blank key is skipped, since an empty search text would match at every position.
    if (first == std::string::npos) continue;
    sorted.push_back(key.substr(first, key.find_last_not_of(" \t\r\n") - first + 1));
  }
  // With "abc" and "abcdef" configured, replacing the short one first would leave "[REDACTED]def"
  // behind.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // The search resumes after the marker, so a key that occurs in the marker itself cannot loop
  // forever.
  for (const auto& key : sorted)
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + kRedacted.size()))
      out.replace(at, key.size(), kRedacted);

  std::string result;
  result.reserve(out.size());
  for (size_t i = 0; i < out.size();) {
    // Without the boundary the "sk-" inside "task-management" would count as the start of a key.
    const bool boundary = i == 0 || !key_char(out[i - 1]);
    if (boundary && starts_with_ci(out, i, "bearer")) {
      size_t j = i + 6;
      while (j < out.size() && (out[j] == ' ' || out[j] == '\t')) ++j;
      size_t end = j;
      while (end < out.size() && token_char(out[end])) ++end;
      // Whitespace and at least one token character must follow the word. "Bearer abc.def" keeps
      // its prefix and becomes "Bearer [REDACTED]"; a marker left by the first pass stays, as "["
      // is no token character.
      if (j > i + 6 && end > j) {
        result.append(out, i, j - i);
        result += kRedacted;
        i = end;
        continue;
      }
    }
    if (boundary && starts_with_ci(out, i, "sk-")) {
      size_t end = i + 3;
      while (end < out.size() && key_char(out[end])) ++end;
      // The count excludes the prefix: "sk-learn" has 5 characters and stays, "sk-12345678" has 8
      // and is replaced whole.
      if (end - (i + 3) >= kMinSkToken) {
        result += kRedacted;
        i = end;
        continue;
      }
    }
    result += out[i++];
  }
  return result;
}

std::vector<std::string> dictation_notes(const std::vector<std::string>& notes) {
  // Full notes come out only while web view logging is on; otherwise each is cut at its first
  // space, and a note without one is kept whole.
  if (WEBVIEW_LOGGING.load(std::memory_order_relaxed)) return notes;
  std::vector<std::string> labels;
  labels.reserve(notes.size());
  for (const auto& note : notes) labels.push_back(note.substr(0, note.find(' ')));
  return labels;
}

}  // namespace tivok
