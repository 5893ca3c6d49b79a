/*
 * Turns links and the options of a second launch into actions of the running application. Both
 * entry points meet in the same helpers: a toggle goes to the transcription coordinator, a cancel
 * to send_cancel, and a section is opened by showing the main window and then emitting an event to
 * the pages. Links are trimmed and matched on the scheme first, so the test for a link argument
 * and its handling agree on what counts as one.
 */
#include "shell/deep_link.h"

#include <algorithm>

#include "utils/action_hooks.h"
#include "base/ascii.h"
#include "base/log.h"
#include "fw/app.h"
#include "log_target.h"
#include "settings/read_without_keys.h"
#include "settings/store.h"
#include "shell/main_window.h"
#include "transcription_coordinator.h"
#include "tray/tray.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_ROOT;
constexpr std::string_view kScheme = "tivok://";

// Text of nothing but white space gives an empty string, which then fails the scheme test.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool starts_with_scheme(std::string_view text) {
  return text.size() >= kScheme.size() && fw::ascii_iequals(text.substr(0, kScheme.size()), kScheme);
}

// Without a coordinator the request is logged and dropped, not kept for later.
void send_toggle(fw::App& app, const std::string& binding, const std::string& shortcut) {
  auto coordinator = app.try_state<TranscriptionCoordinator>();
  if (!coordinator) {
    fw::log::warn(kLog, "TranscriptionCoordinator not initialized");
    return;
  }
  coordinator->send_input(binding, shortcut, true, ShortcutActivation::Toggle, std::chrono::nanoseconds(0), true);
}

void open_section(fw::App& app, const std::string& section) {
  fw::log::debug(kLog, "Opening the {} section", section);
  show_main_window(app);
  app.emit("open-section", section);
}

bool has(const std::vector<std::string>& args, std::string_view option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

}  // namespace

const std::vector<std::string>& deep_link_sections() {
  static const std::vector<std::string> sections = {"today", "history", "dictionary", "files", "formatting",
                                                    "stats", "models",  "general",    "advanced", "about"};
  return sections;
}

bool is_deep_link_argument(const std::string& arg) { return starts_with_scheme(trim(arg)); }

std::vector<std::string> without_deep_links(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // The first argument is the program path and is kept without being tested.
  for (size_t i = 0; i < args.size(); ++i)
    if (i == 0 || !is_deep_link_argument(args[i])) out.push_back(args[i]);
  return out;
}

void handle_deep_link(fw::App& app, const std::string& url) {
  const std::string text = trim(url);
  if (!starts_with_scheme(text)) {
    fw::log::info(kLog, "Ignored an unknown tivok:// link.");
    return;
  }
  std::string rest = text.substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("#?"));
  const size_t b = rest.find_first_not_of('/');
  rest = b == std::string::npos ? std::string() : rest.substr(b, rest.find_last_not_of('/') - b + 1);
  const size_t slash = rest.find('/');
  // Exactly one inner slash is accepted: "open" alone and "open/history/x" are both ignored.
  // Unlike the scheme, verb and argument are compared with case.
  if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) {
    fw::log::info(kLog, "Ignored an unknown tivok:// link.");
    return;
  }
  const std::string verb = rest.substr(0, slash), arg = rest.substr(slash + 1);
  const auto& sections = deep_link_sections();
  if (verb == "open" && std::find(sections.begin(), sections.end(), arg) != sections.end()) {
    open_section(app, arg);
    return;
  }
  if (verb == "dictate" && (arg == "toggle" || arg == "cancel")) {
    // Read for each link, so switching the setting takes effect at once. While it is off, the link
    // opens a section instead of touching dictation.
    if (!load_settings_without_keys(app).allow_url_control) {
      fw::log::info(kLog, "A tivok:// link tried to control dictation; the setting is off.");
      open_section(app, "advanced");
      return;
    }
    if (arg == "toggle")
      send_toggle(app, "transcribe", "URL");
    else
      send_cancel(app, true);
    return;
  }
  fw::log::info(kLog, "Ignored an unknown tivok:// link.");
}

void handle_second_instance(fw::App& app, const std::vector<std::string>& args) {
  // Each option returns at once, so links given beside it are not opened.
  if (has(args, "--toggle-transcription")) {
    send_toggle(app, "transcribe", "CLI");
    return;
  }
  if (has(args, "--toggle-post-process")) {
    send_toggle(app, "transcribe_with_post_process", "CLI");
    return;
  }
  if (has(args, "--cancel")) {
    send_cancel(app, true);
    return;
  }
  // The desktop opens our links by starting the executable with them: they are opened here.
  bool links = false;
  for (const auto& a : args)
    if (is_deep_link_argument(a)) {
      // Set for an ignored link too: such a launch does not fall through to the plain one that
      // shows the main window.
      links = true;
      recreate_tray_icon(app);
      handle_deep_link(app, a);
    }
  if (links) return;
  recreate_tray_icon(app);
  show_main_window(app);
}

}  // namespace tivok
