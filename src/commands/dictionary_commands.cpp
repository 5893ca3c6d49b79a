#include "commands/dictionary_commands.h"

#include <functional>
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

// Whether a tap of the Globe key still does something: only the system value "0" means nothing.
bool globe_key_needs_setup(fw::App& app) {
  std::vector<std::string> bindings;
  for (const auto& [id, b] : load_settings(app).bindings) bindings.push_back(b.current_binding);
  if (!bindings_use_fn(bindings)) return false;
  auto r = run_program("defaults", {"read", "com.apple.HIToolbox", "AppleFnUsageType"});
  return !(r && r->status == 0 && fw::trim_ascii_space(r->out) == "0");
}

}  // namespace

void register_dictionary_commands(fw::App& app) {
  auto& c = app.commands();
  using S = AppSettings;

  c.add("update_snippets", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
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
  add_setting_field<bool>(c, "update_allow_url_control", "enabled", &S::allow_url_control);
  c.add("update_output_language", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto language = call.arg<std::string>("language");
    if (!is_output_language(language)) return fw::err("unsupported output language");
    return save_settings(call, [&](AppSettings& s) { s.output_language = language; });
  });
  add_setting_field<FormatMode>(c, "set_format_mode", "mode", &S::format_mode);
  add_setting_field<FormatTone>(c, "set_format_tone", "tone", &S::format_tone);
  add_setting_field<FormatBackend>(c, "set_format_backend", "backend", &S::format_backend);
  c.add("set_app_style", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto app_id = call.arg<std::string>("appId");
    const auto style = call.opt_arg<AppStyle>("style");
    return save_settings(call, [&](AppSettings& s) {
      if (style) s.format_app_styles[app_id] = *style;
      else s.format_app_styles.erase(app_id);
    });
  });
  c.add("answer_learn_suggestion", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto wanted = call.arg<std::string>("wanted");
    const bool add = call.arg<bool>("add");
    return CommandValue(answer_learn_suggestion(call.app(), wanted, add));
  });
  c.add("update_learn_corrections", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const bool enabled = call.arg<bool>("enabled");
    return save_settings(call, [&](AppSettings& s) { s.learn_corrections = enabled; });
  });
  c.add("globe_key_needs_setup", Mode::Sync,
        [](CommandCall& call) -> Result<CommandValue> { return CommandValue(globe_key_needs_setup(call.app())); });
  c.add("open_keyboard_settings", Mode::Sync, [](CommandCall&) -> Result<CommandValue> {
    // Not waited for: whatever the opener starts may keep running.
    std::thread([] { (void)run_program("open", {"x-apple.systempreferences:com.apple.Keyboard-Settings.extension"}); })
        .detach();
    return CommandValue(nullptr);
  });
}

}  // namespace tivok
