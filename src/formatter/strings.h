#pragma once
// Small UTF-8 helpers of the formatter passes: stepping over characters, trimming Unicode white
// space, upper-casing the first character.
#include <string>
#include <string_view>

namespace tivok::formatter::strings {

// The character that starts at byte `i` and its length in bytes (U+FFFD and 1 for a bad byte).
char32_t decode_at(std::string_view s, size_t i, size_t* length);
// The start of the character that ends at byte `i`.
size_t previous_start(std::string_view s, size_t i);
char32_t last_char(std::string_view s);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The first character upper-cased: ASCII directly, anything else by its full mapping.
std::string upper_first(std::string_view s);

}  // namespace tivok::formatter::strings
