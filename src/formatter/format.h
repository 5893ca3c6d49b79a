#pragma once
// The formatter: replacements, language, rules pass, an optional model rewrite judged by the
// guard, then addresses and emoji. It never fails; whatever goes wrong, the rules text comes back.
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formatter/format_outcome.h"
#include "formatter/local_llm.h"
#include "formatter/pattern.h"
#include "settings/app_settings.h"

namespace fw {
class App;
}

namespace tivok::formatter {

// Runs on the asynchronous runtime; the future holds the outcome.
std::future<FormatOutcome> format(std::string text, AppSettings settings, std::shared_ptr<LocalLlm> llm,
                                  std::filesystem::path formatter_folder);
// The same run on the calling thread, which waits while the local request runs.
FormatOutcome format_blocking(std::string_view text, const AppSettings& settings, LocalLlm& llm,
                              const std::filesystem::path& formatter_folder);

// The application data directory joined with "formatter" ("formatter" when it is unknown).
std::filesystem::path formatter_dir(fw::App& app);
// The formatter server registered at start-up; asking before registration aborts.
std::shared_ptr<LocalLlm> local_llm_state(fw::App& app);

// Starts the local server for the selected model and sends it a four-token request.
void warm_up_local_formatter(LocalLlm& llm, const AppSettings& settings, const std::filesystem::path& formatter_folder);
// The warm-up on the asynchronous runtime.
void warm_up_task(AppSettings settings, std::shared_ptr<LocalLlm> llm, std::filesystem::path formatter_folder);

// The steps, for tests and the preview.
std::string apply_replacements(std::string_view text, const std::vector<Replacement>& replacements);
bool needs_model_pass(FormatMode mode, FormatTone tone, std::string_view rules_text);
// Retractions, list markers, spoken numbers, dashes and digits dictated one by one.
inline constexpr std::string_view kRewriteCue =
    "(?i)\\b(scratch that|delete that|forget that|make that|no wait|i mean|actually|sorry|vergiss das|"
    "streich das|quatsch|korrektur|laisse tomber|oublie ça|oublie ca|je veux dire|pardon|olvídalo|olvidalo|"
    "digo|perdón|perdon|espera|first|second|third|bullet|number one|nein|ich meine|erstens|zweitens|non|"
    "plutôt|premièrement|deuxièmement|mejor dicho|primero|segundo|warte|plutôt|enfin|o sea|zwanzig|dreißig|"
    "vierzig|fünfzig|hundert|tausend|vingt|trente|quarante|cinquante|cent|mille|veinte|treinta|cuarenta|"
    "cincuenta|cien|mil|zero|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|twenty|thirty|"
    "forty|fifty|hundred|thousand|percent|dash|bindestrich|tiret|guion|"
    "\\p{L}*(?:hundert|tausend|zig|ßig|zehn|cientos|cientas|ochenta|noventa|setenta|sesenta)\\p{L}*|"
    "(?:ers|zwei|drit|vier|fünf|sechs|sieb|ach|neun|zehn|zwanzig)st?e[nrsm]?|\\p{L}+ième)\\b|"
    "\\b\\d(?: \\d){2,}\\b";
const Pattern& rewrite_cue();
// Outer white space, one pair of transcript tags and one pair of ASCII double quotes removed.
std::string clean_answer(std::string_view answer);
// The note that rejects a light-mode rewrite, or nothing when it passes.
std::optional<std::string> light_word_check(std::string_view rules_text, std::string_view rewrite);
// min(chars / 2, 928) + 96.
uint32_t local_max_tokens(size_t characters);
// The model file inside the formatter folder; nothing unless the setting is a plain file name.
std::optional<std::filesystem::path> local_model_path(const std::filesystem::path& formatter_folder,
                                                      std::string_view file_name);
// The on-device model's system prompt with the examples written out.
std::string on_device_system_prompt(FormatMode mode, FormatTone tone);

}  // namespace tivok::formatter
