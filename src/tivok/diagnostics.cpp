/*
 * Builds the plain-text report a user can attach to a support request. get_diagnostics collects
 * the machine facts, the settings, the analytics state and the log tail, and diagnostics_report
 * lays them out without reading the system itself. The log goes through a fixed order: cut to a
 * byte window, check the encoding, drop noisy lines, keep the newest, then redact line by line.
 * Sources that cannot be read leave their field empty instead of failing the report.
 */
#include "tivok/diagnostics.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "formatter/pattern.h"
#include "fw/app.h"
#include "settings/data_dir.h"
#include "settings/store.h"
#include "logging.h"
#include "tivok/manager.h"
#include "tivok/usage_events.h"
#include "utils/child_process.h"

namespace tivok {
namespace {

constexpr size_t kLogWindow = 400000;
constexpr size_t kLogLines = 250;

// Log tags of the chatty libraries, and the tensor library's prefix.
constexpr const char* kNoise[] = {"ggml_", "[curl", "[openssl", "[httplib", "[platform::key_synth", "[gdk"};

const char* format_mode_name(FormatMode m) {
  switch (m) {
    case FormatMode::Verbatim: return "Verbatim";
    case FormatMode::Light: return "Light";
    case FormatMode::Clean: return "Clean";
    case FormatMode::Polished: return "Polished";
  }
  return "";
}
const char* format_backend_name(FormatBackend b) {
  switch (b) {
    case FormatBackend::Auto: return "Auto";
    case FormatBackend::AppleIntelligence: return "AppleIntelligence";
    case FormatBackend::Local: return "Local";
    case FormatBackend::Off: return "Off";
  }
  return "";
}
const char* activation_name(ShortcutActivation a) {
  switch (a) {
    case ShortcutActivation::Toggle: return "Toggle";
    case ShortcutActivation::PushToTalk: return "PushToTalk";
    case ShortcutActivation::HoldOrToggle: return "HoldOrToggle";
  }
  return "";
}

// The JSON round trip does the repair: dumping with the replace handler turns invalid bytes into
// U+FFFD, where the default handler would throw, and parsing gives the plain string back.
std::string lossy_utf8(const std::string& bytes) {
  nlohmann::json s = bytes;
  return nlohmann::json::parse(s.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).get<std::string>();
}

#if defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#else
constexpr const char* kArch = "unknown";
#endif

}  // namespace

// A "model name" returns at once. The first "Hardware" or "Model" value is only held until the
// text ends, since a "model name" further down still beats it.
std::string cpu_model(std::string_view cpuinfo) {
  std::string hardware;
  while (!cpuinfo.empty()) {
    const size_t end = cpuinfo.find('\n');
    // On a last line without a line feed, end is npos and substr takes all that is left.
    const std::string_view line = cpuinfo.substr(0, end);
    cpuinfo = end == std::string_view::npos ? std::string_view() : cpuinfo.substr(end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = fw::trim_unicode_space(line.substr(0, colon));
    const std::string_view value = fw::trim_unicode_space(line.substr(colon + 1));
    if (value.empty()) continue;
    if (key == "model name") return std::string(value);
    if ((key == "Hardware" || key == "Model") && hardware.empty()) hardware = std::string(value);
  }
  return hardware;
}

std::string run_command_output(const std::string& program, const std::vector<std::string>& args) {
  auto run = run_program(program, args);
  if (!run) return {};
  const std::string out = lossy_utf8(run->out);
  // The trimmed view points into the local string, so it is copied before that string goes away.
  return std::string(fw::trim_unicode_space(out));
}

std::string redact_log_line(std::string line, const std::string& home) {
  using formatter::Captures;
  using formatter::Pattern;
  static const Pattern email(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
  static const Pattern hex(R"(\b[0-9a-fA-F]{32,}\b)");
  static const Pattern secret_key(R"(\bsk-[A-Za-z0-9_\-]{8,})");
  static const Pattern bearer(R"(\b([Bb]earer)\s+[A-Za-z0-9._~+/=\-]+)");
  auto literal = [](const char* text) { return [text](const Captures&) { return std::string(text); }; };
  // An empty home must be skipped: find would match it at every position and the line would grow
  // without end. After a replacement the search goes on one character later, just past the "~".
  if (!home.empty())
    for (size_t at = line.find(home); at != std::string::npos; at = line.find(home, at + 1)) line.replace(at, home.size(), "~");
  line = email.replace_all(line, literal("<email>"));
  line = hex.replace_all(line, literal("<id>"));
  line = secret_key.replace_all(line, literal("<key>"));
  // Group 1 keeps the word as the log spelled it. A token already replaced by an earlier pattern
  // is left alone, because "<" is not among the characters this one accepts.
  line = bearer.replace_all(line, [](const Captures& c) { return std::string(c.group(1)) + " <key>"; });
  return line;
}

std::string diagnostics_log_section(const std::filesystem::path& log_file, const std::string& home) {
  std::ifstream in(log_file, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.size() > kLogWindow) {
    // The cut may fall inside a character. Bytes of the form 10xxxxxx continue one, so they are
    // skipped; otherwise the UTF-8 check below would reject the whole log over one split
    // character. The first line may still be a partial one.
    size_t cut = text.size() - kLogWindow;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.erase(0, cut);
  }
  if (!fw::is_valid_utf8(text)) return {};
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A carriage return goes only as part of a CR LF pair; a last line without a line feed keeps
    // its own.
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    bool noise = false;
    // The tag may stand anywhere in the line. Noise is dropped before the lines are counted, so
    // chatty libraries do not use up the places of useful lines.
    for (const char* tag : kNoise) noise = noise || line.find(tag) != std::string::npos;
    if (!noise) lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // With 300 lines kept, from is 50 and the newest 250 go out. Redaction waits until this choice
  // is made, so the patterns run on no more than those.
  const size_t from = lines.size() > kLogLines ? lines.size() - kLogLines : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) out += redact_log_line(lines[i], home) + "\n";
  return out;
}

std::string diagnostics_report(const AppSettings& s, const Analytics& analytics, const DiagnosticsInputs& in) {
  std::string out;
  out += fmt::format("Tivok Derizur {}\n", kAppVersion);
  out += in.os_version.empty() ? fmt::format("Linux ({})\n", kArch) : fmt::format("Linux {} ({})\n", in.os_version, kArch);
  out += fmt::format("Chip: {}\n", in.chip);
  out += fmt::format("Speech model: {}\n", s.selected_model);
  out += fmt::format("Language setting: {}\n", s.selected_language);
  out += fmt::format("Formatting: {} / {} / {}\n", format_mode_name(s.format_mode), format_backend_name(s.format_backend),
                     s.format_local_model);
  out += fmt::format("Shortcut mode: {}\n", activation_name(s.shortcut_activation));
  out += fmt::format("Usage events: {}\n", analytics.opt_in ? "on" : "off");
  out += fmt::format("Last panic: {}\n", analytics.last_crash.empty() ? "none" : analytics.last_crash);
  out += "\n--- recent log ---\n";
  out += in.log_section;
  return out;
}

std::string get_diagnostics(fw::App& app) {
  const AppSettings settings = load_settings(app);
  DiagnosticsInputs in;
  in.os_version = distribution_name();
  if (std::ifstream cpuinfo{"/proc/cpuinfo", std::ios::binary}) {
    std::ostringstream text;
    text << cpuinfo.rdbuf();
    in.chip = cpu_model(lossy_utf8(text.str()));
  }
  Analytics analytics;
  // Without a manager in the app's state, the default Analytics is what the report shows.
  if (auto m = app.try_state<TivokManager>()) analytics = m->state().analytics;
  const char* home = std::getenv("HOME");
  // HOME may be unset, and a std::string cannot be built from a null pointer; the empty string
  // turns the "~" replacement off.
  if (auto dir = app_log_dir()) in.log_section = diagnostics_log_section(*dir / kLogFileName, home ? home : "");
  return diagnostics_report(settings, analytics, in);
}

}  // namespace tivok
