#pragma once
// The one-line diagnostic text of the settings for the log. API keys never appear in it: the key
// map prints each provider id with "[REDACTED]" or an empty text. With `show_user_texts` false the
// user's own texts (dictionary, snippets, replacements, learned words, filler words, script path)
// are redacted as well.
#include <string>

#include "settings/app_settings.h"

namespace fw {
class App;
}

namespace tivok {

std::string settings_debug_text(const AppSettings& s, bool show_user_texts);

// Rust-style debug forms used by the text.
std::string debug_string(std::string_view s);
std::string debug_float(double v);
std::string debug_float(float v);
std::string_view debug_variant_name(std::string_view spelling, std::string& storage);

// The settings as the shortcut back ends read them (load_settings_without_keys: arming never waits
// for the keyring), with the diagnostic line "Loaded settings: {}" at debug level (user texts only
// at trace). The text is built only when a log output takes the line.
AppSettings get_settings(fw::App& app);

}  // namespace tivok
