#pragma once
// The default settings record and the built-in content it carries.
#include <optional>
#include <string>
#include <vector>

#include "settings/app_settings.h"

namespace tivok {

AppSettings get_default_settings();

// The eight default bindings in build order.
std::vector<ShortcutBinding> default_bindings();
std::vector<PostProcessProvider> default_post_process_providers();
SecretMap default_post_process_api_keys();
StringMap default_post_process_models();
std::vector<LLMPrompt> default_post_process_prompts();

// Brings the providers, keys and models in line with the built-in list; true when it changed any.
bool migrate_post_process_providers(AppSettings& settings);

// The user's first preferred language from the locale environment (LANGUAGE, LC_ALL, LC_MESSAGES,
// LANG), without codeset or modifier; nothing for C, POSIX or an empty setting.
std::optional<std::string> preferred_language();
// The first preferred language with "_" turned into "-", or "en".
std::string default_app_language();

// A new prompt id "prompt_<ms>", with a suffix when that id is taken already.
std::string new_prompt_id(const std::vector<LLMPrompt>& existing, uint64_t now_ms);

// An overlay point moved onto the screen (fractions clamped to 0..1). A stored point is kept as it
// is; whoever places the overlay clamps it.
OverlayPoint clamped_to_screen(OverlayPoint p);

}  // namespace tivok
