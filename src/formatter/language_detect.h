#pragma once
// The statistical language detector as the formatter uses it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tivok::formatter {

// Letters: ASCII letters and alphabetic characters from U+00AA up.
size_t count_letters(std::string_view text);

// The language of a dictation for the rules pass: one of the nine codes it knows.
std::string formatting_language(std::string_view selected_language, std::string_view text);

// A two-letter code, or nothing for short or unclear texts; low-confidence Cyrillic text is
// decided among the user's Cyrillic languages (Russian and Ukrainian when none is listed).
std::optional<std::string> detect_language(std::string_view text, const std::vector<std::string>& user_languages);

}  // namespace tivok::formatter
