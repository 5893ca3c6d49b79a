/*
 * Serves the commands that edit snippets, replacements, languages, formatting and learning
 * settings, and opens the desktop's keyboard settings. The setting handlers read their arguments,
 * normalize or check them where needed, and pass a small change to save_settings. For the keyboard
 * settings, keyboard_settings_tools ranks the known programs by desktop, and
 * open_keyboard_settings starts the first one that find_on_path locates.
 */
#include "commands/dictionary_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "base/ascii.h"
#include "commands/command_kit.h"
#include "fw/app.h"
#include "settings/store.h"
#include "tivok/dictionary.h"
#include "tivok/learn/watcher.h"
#include "utils/child_process.h"

namespace tivok {
namespace {

using namespace cmd;

// An executable `name` in one of the PATH folders.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH is treated like an empty one: the loop does not run and nothing is found.
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    // Without a further colon, substr takes all that is left. "/usr/bin::/bin" gives "/usr/bin",
    // an empty part that is skipped, then "/bin".
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;  // the working folder is never searched
    const std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return std::nullopt;
}

}  // namespace

// Only orders the candidates; whether they are installed is not looked at. For "ubuntu:GNOME" the
// result is gnome-control-center, then systemsettings, kcmshell6, kcmshell5 and
// xfce4-keyboard-settings. An empty string gives the table's own order.
std::vector<KeyboardSettingsTool> keyboard_settings_tools(std::string_view current_desktop) {
  const std::vector<std::pair<const char*, std::vector<KeyboardSettingsTool>>> desktops = {
      {"gnome", {{"gnome-control-center", {"keyboard"}}}},
      {"kde", {{"systemsettings", {"kcm_keyboard"}}, {"kcmshell6", {"kcm_keyboard"}}, {"kcmshell5", {"kcm_keyboard"}}}},
      {"xfce", {{"xfce4-keyboard-settings", {}}}},
  };
  // XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME"); its desktops come first.
  std::vector<std::string> named;
  while (!current_desktop.empty()) {
    const size_t colon = current_desktop.find(':');
    // Lowercased because the table's names are lowercase: "GNOME" has to match "gnome".
    named.push_back(fw::ascii_lower(current_desktop.substr(0, colon)));
    current_desktop = colon == std::string_view::npos ? std::string_view() : current_desktop.substr(colon + 1);
  }
  std::vector<KeyboardSettingsTool> out;
  // The outer loop runs over the user's list, so its order decides and not the table's. "unity" is
  // taken as gnome and "plasma" as kde; a name such as "ubuntu" matches nothing and adds nothing.
  for (const auto& want : named)
    for (const auto& [desktop, tools] : desktops)
      if (want == desktop || (want == "unity" && std::string_view(desktop) == "gnome") ||
          (want == "plasma" && std::string_view(desktop) == "kde"))
        out.insert(out.end(), tools.begin(), tools.end());
  // Adds the remaining programs as fallbacks. The comparison by program name keeps those already
  // placed in front from being listed again.
  for (const auto& [desktop, tools] : desktops)
    for (const auto& tool : tools)
      if (std::find_if(out.begin(), out.end(), [&](const auto& t) { return t.program == tool.program; }) == out.end())
        out.push_back(tool);
  return out;
}

// Success means that an installed program was found and a thread was started to run it. How the
// program itself ends is not reported, because its result is dropped.
fw::Result<void> open_keyboard_settings() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const auto tools = keyboard_settings_tools(desktop ? desktop : "");
  std::string tried;
  for (const auto& tool : tools) {
    // Noted before the lookup, so that the final error names every candidate.
    tried += (tried.empty() ? "" : ", ") + tool.program;
    const auto path = find_on_path(tool.program);
    if (!path) continue;
    // Not waited for: the settings window stays open as long as the user keeps it.
    std::thread([path = *path, args = tool.args] { (void)run_process(path, args); }).detach();
    return {};
  }
  // The desktop is mentioned in brackets only when the variable is set and not empty.
  return fw::err("Could not open the keyboard settings of the desktop{}: none of {} is installed",
                 desktop && *desktop ? fmt::format(" ({})", desktop) : std::string(), tried);
}

void register_dictionary_commands(fw::App& app) {
  auto& c = app.commands();
  using S = AppSettings;

  c.add("update_snippets", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    // Normalized before save_settings, so this work is done outside the store's lock and the
    // change itself is a plain assignment.
    const auto snippets = normalize_snippets(call.arg<std::vector<Snippet>>("snippets"));
    return save_settings(call, [&](AppSettings& s) { s.snippets = snippets; });
  });
  c.add("update_replacements", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto replacements = normalize_replacements(call.arg<std::vector<Replacement>>("replacements"));
    return save_settings(call, [&](AppSettings& s) { s.replacements = replacements; });
  });
  c.add("update_my_languages", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto languages = normalize_my_languages(call.arg<std::vector<std::string>>("languages"));
    return save_settings(call, [&](AppSettings& s) { s.my_languages = languages; });
  });
  // add_setting_field keeps the argument name as a bare pointer in the handler, so it has to be a
  // string literal or something else that lives as long as the registry.
  add_setting_field<bool>(c, "update_allow_url_control", "enabled", &S::allow_url_control);
  c.add("update_output_language", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto language = call.arg<std::string>("language");
    // Checked before the store is involved: an unsupported language leaves the settings as they
    // were.
    if (!is_output_language(language)) return fw::err("unsupported output language");
    return save_settings(call, [&](AppSettings& s) { s.output_language = language; });
  });
  add_setting_field<FormatMode>(c, "set_format_mode", "mode", &S::format_mode);
  add_setting_field<FormatTone>(c, "set_format_tone", "tone", &S::format_tone);
  add_setting_field<FormatBackend>(c, "set_format_backend", "backend", &S::format_backend);
  c.add("set_app_style", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto app_id = call.arg<std::string>("appId");
    const auto style = call.opt_arg<AppStyle>("style");
    // A given style adds or overwrites the application's entry; a missing one removes it. Removing
    // an application that has no entry changes nothing and still succeeds.
    return save_settings(call, [&](AppSettings& s) {
      if (style) s.format_app_styles[app_id] = *style;
      else s.format_app_styles.erase(app_id);
    });
  });
  c.add("answer_learn_suggestion", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto wanted = call.arg<std::string>("wanted");
    const bool add = call.arg<bool>("add");
    // The function's own result is the answer here, not null as in the commands that go through
    // save_settings.
    return CommandValue(answer_learn_suggestion(call.app(), wanted, add));
  });
  c.add("update_learn_corrections", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const bool enabled = call.arg<bool>("enabled");
    return save_settings(call, [&](AppSettings& s) { s.learn_corrections = enabled; });
  });
  // X11 has no Globe key whose tap the system could take for itself.
  c.add("globe_key_needs_setup", Mode::Sync, [](CommandCall&) -> Result<CommandValue> { return CommandValue(false); });
  c.add("open_keyboard_settings", Mode::Sync, [](CommandCall&) -> Result<CommandValue> {
    FW_TRY(open_keyboard_settings());
    return CommandValue(nullptr);
  });
}

}  // namespace tivok
