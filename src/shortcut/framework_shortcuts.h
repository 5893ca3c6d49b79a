#pragma once
// The framework's global-shortcut plugin as a shortcut back end: chords in its syntax, such as
// "option+shift+space", grabbed system-wide, press and release handed to the shortcut handler.
#include <string>

#include "base/result.h"
#include "settings/records.h"

namespace fw {
class App;
struct Shortcut;
enum class ShortcutState;
}  // namespace fw

namespace tivok {

// Refuses blank texts, the Fn key and modifier-only chords before the plugin's parser sees them.
fw::Result<void> validate_shortcut_for_plugin(const std::string& text);

fw::Result<void> register_plugin_shortcut(fw::App& app, const ShortcutBinding& binding);
fw::Result<void> unregister_plugin_shortcut(fw::App& app, const ShortcutBinding& binding);

// The press handler of a registered binding: passes presses and releases of `registered` on.
void global_shortcut_callback(fw::App& app, const std::string& binding_id, const fw::Shortcut& registered,
                              const fw::Shortcut& fired, fw::ShortcutState state);

// Registers every default binding id (the stored chord when there is one) but "cancel", and
// "transcribe_with_post_process" only with post-processing on; failures are logged.
void init_plugin_shortcuts(fw::App& app);

}  // namespace tivok
