/*
 * Registers the commands that change settings. Keys that need no more than saving go through
 * shared helpers; those that other windows follow go through add_announced, which saves, runs an
 * optional step and then emits "settings-changed". Keys with follow-ups of their own have their
 * handlers written out. In these the save comes first and a failed save returns at once, so no
 * event or side effect speaks of a value that was not stored.
 */
#include "commands/settings_commands.h"

#include <functional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "commands/command_kit.h"
#include "commands/settings_followups.h"
#include "log_target.h"
#include "logging.h"
#include "settings/data_dir.h"
#include "settings/store.h"
#include "shell/autostart.h"
#include "settings/process_flags.h"
#include "shell/setup_app.h"
#include "tray/tray.h"

namespace tivok {
namespace {

constexpr const char* kTarget = TIVOK_LOG_TARGET("commands::settings");

using namespace cmd;

// All keys share one event name, and listeners tell them apart by "setting": {"setting":
// "start_hidden", "value": true}.
void settings_changed(fw::App& app, const char* key, json value) {
  app.emit("settings-changed", {{"setting", key}, {"value", std::move(value)}});
}

// A text naming an enumeration value: exact spellings only, anything else falls back with a warning.
template <SettingsEnum E>
E named_or(const std::string& text, E fallback, const char* what) {
  // An unknown text is no error for the caller: a theme of "purple" logs the warning, then System
  // is saved and sent out as if it had been asked for.
  if (auto v = parse_enum<E>(text)) return *v;
  fw::log::warn(kTarget, "Invalid {} '{}', defaulting to {}", what, text, to_string(fallback));
  return fallback;
}

// A boolean key whose change other windows follow.
template <class Field>
void add_announced(fw::CommandRegistry& c, const char* name, const char* key, Field field,
                   std::function<void(fw::App&, bool)> before = {}) {
  // The lambda outlives this function, so it captures by copy. `key` is copied as a bare pointer,
  // which is why callers pass string literals.
  c.add(name, Mode::Sync, [key, field, before](CommandCall& call) -> Result<CommandValue> {
    const bool v = call.arg<bool>("enabled");
    FW_TRY(settings_backend(&call.app()).update([&](AppSettings& s) { s.*field = v; }));
    // Despite its name this step runs after the save; it is "before" the event, so a listener
    // finds the step already done. An empty function tests false and is skipped.
    if (before) before(call.app(), v);
    settings_changed(call.app(), key, v);
    return json(nullptr);
  });
}

// Registers a command for an enumeration that arrives as text. E is deduced from the fallback,
// `arg` is the JSON key to read and `what` appears in the warning alone. Both texts are kept as
// pointers and must outlive the registry, as literals do.
template <SettingsEnum E, class Field>
void add_named(fw::CommandRegistry& c, const char* name, const char* arg, Field field, E fallback, const char* what) {
  c.add(name, Mode::Sync, [arg, field, fallback, what](CommandCall& call) -> Result<CommandValue> {
    const E v = named_or(call.arg<std::string>(arg), fallback, what);
    return save_settings(call, [&](AppSettings& s) { s.*field = v; });
  });
}

}  // namespace

void register_settings_commands(fw::App& app) {
  auto& c = app.commands();
  using S = AppSettings;

  add_setting_field<ShortcutActivation>(c, "change_shortcut_activation_setting", "activation", &S::shortcut_activation);
  add_setting_field<uint64_t>(c, "change_hold_threshold_ms_setting", "ms", &S::hold_threshold_ms);
  add_setting_field<bool>(c, "change_audio_feedback_setting", "enabled", &S::audio_feedback);
  add_setting_field<float>(c, "change_audio_feedback_volume_setting", "volume", &S::audio_feedback_volume);
  add_named(c, "change_sound_theme_setting", "theme", &S::sound_theme, SoundTheme::Marimba, "sound theme");

  c.add("change_theme_setting", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const Theme theme = named_or(call.arg<std::string>("theme"), Theme::System, "theme");
    FW_TRY(settings_backend(&call.app()).update([&](AppSettings& s) { s.theme = theme; }));
    // The theme is captured by value, so the task does not depend on this handler's locals should
    // it run after the handler has returned.
    call.app().run_on_main_thread([theme] { apply_window_theme(theme); });  // GTK lives there
    // Sends the spelling of the value that was saved, which after a fallback is not the text that
    // came in.
    call.app().emit("theme-changed", std::string(to_string(theme)));
    return json(nullptr);
  });
  c.add("change_look_setting", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    // Only the exact text "ink" selects Ink; anything else, "Ink" included, becomes Diary, and
    // unlike named_or this logs no warning.
    const Look look = call.arg<std::string>("look") == "ink" ? Look::Ink : Look::Diary;
    FW_TRY(settings_backend(&call.app()).update([&](AppSettings& s) { s.look = look; }));
    call.app().emit("look-changed", std::string(to_string(look)));
    return json(nullptr);
  });

  add_announced(c, "change_start_hidden_setting", "start_hidden", &S::start_hidden);
  // apply_autostart runs between the save and the event. Anything it might return is dropped by
  // the void signature, so the command's result rests on the save alone.
  add_announced(c, "change_autostart_setting", "autostart_enabled", &S::autostart_enabled, apply_autostart);
  add_setting_field<bool>(c, "change_translate_to_english_setting", "enabled", &S::translate_to_english);
  add_setting_field<std::string>(c, "change_selected_language_setting", "language", &S::selected_language);

  c.add("change_overlay_position_setting", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    // "none" reads as bottom without a warning (earlier versions offered it).
    const OverlayPosition p =
        named_or(call.arg<std::string>("position"), OverlayPosition::Bottom, "overlay position");
    FW_TRY(settings_backend(&call.app()).update([&](AppSettings& s) { s.overlay_position = p; }));
    // Reads the position back from the settings instead of taking it as an argument, so it has to
    // follow the save.
    update_overlay_position(call.app());
    return json(nullptr);
  });
  c.add("change_overlay_style_setting", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const OverlayStyle style = named_or(call.arg<std::string>("style"), OverlayStyle::Minimal, "overlay style");
    FW_TRY(settings_backend(&call.app()).update([&](AppSettings& s) { s.overlay_style = style; }));
    // Keeps the process-wide flag in step with the saved style: None clears it and every other
    // style sets it. It is set before the placement request that follows.
    OVERLAY_ENABLED.store(style != OverlayStyle::None);
    update_overlay_position(call.app());
    return json(nullptr);
  });
  add_announced(c, "change_debug_mode_setting", "debug_mode", &S::debug_mode,
                [](fw::App&, bool v) {
                  // Both flags take the saved value at once, before the event tells other windows
                  // about the change.
                  WEBVIEW_LOGGING.store(v);
                  DEBUG_LOGGING_ENABLED.store(v);
                });

  add_setting_field<double>(c, "change_word_correction_threshold_setting", "threshold", &S::word_correction_threshold);
  add_setting_field<uint64_t>(c, "change_extra_recording_buffer_setting", "ms", &S::extra_recording_buffer_ms);
  add_setting_field<uint64_t>(c, "change_paste_delay_ms_setting", "ms", &S::paste_delay_ms);
  add_setting_field<uint64_t>(c, "change_paste_delay_after_ms_setting", "ms", &S::paste_delay_after_ms);
  add_setting_field<bool>(c, "change_reliable_paste_setting", "enabled", &S::reliable_paste);
  add_setting_field<bool>(c, "change_british_spelling_setting", "enabled", &S::british_spelling);
  add_setting_field<bool>(c, "change_smart_capitalization_setting", "enabled", &S::smart_capitalization);
  add_named(c, "change_paste_method_setting", "method", &S::paste_method, PasteMethod::CtrlV, "paste method");
  // A fixed answer of one entry; the system is not searched for tools.
  c.add("get_available_typing_tools", Mode::Sync,
        [](CommandCall&) -> Result<CommandValue> { return json::array({"auto"}); });
  add_named(c, "change_typing_tool_setting", "tool", &S::typing_tool, TypingTool::Auto, "typing tool");
  c.add("change_external_script_path_setting", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    // The path is optional: when the argument is absent, the absence itself is saved, which clears
    // an earlier path.
    const auto path = call.opt_arg<std::string>("path");
    return save_settings(call, [&](AppSettings& s) { s.external_script_path = path; });
  });
  add_named(c, "change_clipboard_handling_setting", "handling", &S::clipboard_handling, ClipboardHandling::DontModify,
            "clipboard handling");
  add_setting_field<bool>(c, "change_auto_submit_setting", "enabled", &S::auto_submit);
  // The argument is called "key" here; it is the name the page sends, not the settings key that
  // events carry.
  add_named(c, "change_auto_submit_key_setting", "key", &S::auto_submit_key, AutoSubmitKey::Enter, "auto submit key");
  add_setting_field<bool>(c, "change_experimental_enabled_setting", "enabled", &S::experimental_enabled);
  add_setting_field<std::vector<std::string>>(c, "update_custom_words", "words", &S::custom_words);
  add_setting_field<bool>(c, "change_mute_while_recording_setting", "enabled", &S::mute_while_recording);
  add_setting_field<bool>(c, "change_append_trailing_space_setting", "enabled", &S::append_trailing_space);
  add_setting_field<bool>(c, "change_lazy_stream_close_setting", "enabled", &S::lazy_stream_close);
  add_setting_field<bool>(c, "change_vad_enabled_setting", "enabled", &S::vad_enabled);
  add_setting_field<bool>(c, "change_filler_word_removal_enabled_setting", "enabled", &S::filler_word_removal_enabled);
  add_setting_field<ChineseScript>(c, "change_chinese_script_setting", "script", &S::chinese_script);

  c.add("change_app_language_setting", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const auto language = call.arg<std::string>("language");
    FW_TRY(settings_backend(&call.app()).update([&](AppSettings& s) { s.app_language = language; }));
    // The tray is handed the app and not the language, so the new language must be saved before
    // this call.
    refresh_tray(call.app());
    return json(nullptr);
  });
  c.add("change_update_checks_setting", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const bool enabled = call.arg<bool>("enabled");
    // Applies to switching off as well as on, and comes before the save, so under this
    // configuration the stored choice stays as it was and no event is sent.
    if (updater_disabled())
      return fw::err("Update checks are disabled by system configuration (KELVO_DISABLE_UPDATER)");
    FW_TRY(settings_backend(&call.app()).update([&](AppSettings& s) { s.update_checks_enabled = enabled; }));
    settings_changed(call.app(), "update_checks_enabled", enabled);
    return json(nullptr);
  });
  add_announced(c, "change_show_whats_new_on_update_setting", "show_whats_new_on_update",
                &S::show_whats_new_on_update);
  c.add("change_whats_new_last_seen_version_setting", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    // " 1.2.0 " is stored and announced as "1.2.0". The copy into a std::string happens within the
    // same expression, while the argument's temporary text is still alive.
    const std::string version = std::string(fw::trim_ascii_space(call.arg<std::string>("version")));
    FW_TRY(settings_backend(&call.app()).update([&](AppSettings& s) { s.whats_new_last_seen_version = version; }));
    settings_changed(call.app(), "whats_new_last_seen_version", version);
    return json(nullptr);
  });
  c.add("change_show_tray_icon_setting", Mode::Sync, [](CommandCall& call) -> Result<CommandValue> {
    const bool enabled = call.arg<bool>("enabled");
    FW_TRY(settings_backend(&call.app()).update([&](AppSettings& s) { s.show_tray_icon = enabled; }));
    // Receives the new value directly and runs only once it is saved, so a failed save leaves the
    // icon as it is.
    set_tray_visibility(call.app(), enabled);
    return json(nullptr);
  });
}

}  // namespace tivok
