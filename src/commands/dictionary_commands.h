#pragma once
// The interface's dictionary and product-settings commands: snippets, replacements, languages,
// formatting choices, per-application styles, the Globe-key check and the keyboard settings.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace fw {
class App;
}

namespace tivok {

// A desktop's keyboard settings: the program (found on PATH) and its arguments.
struct KeyboardSettingsTool {
  std::string program;
  std::vector<std::string> args;
};

// Those of the desktops in `current_desktop` (XDG_CURRENT_DESKTOP) first, then the others: GNOME,
// KDE Plasma, Xfce.
std::vector<KeyboardSettingsTool> keyboard_settings_tools(std::string_view current_desktop);

// Starts the first of them that is installed; an error naming every program tried when none is.
fw::Result<void> open_keyboard_settings();

void register_dictionary_commands(fw::App& app);

}  // namespace tivok
