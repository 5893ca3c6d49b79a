#pragma once
// Hindi number words (Devanagari) to digits with Indian grouping, and round numbers joined with
// the number that follows them ("2000 25" to "2025").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tivok::formatter::hindi_numbers {

std::string convert(std::string_view text);
// (value, trailing marks) of a word written in digits ("5,000." gives (5000, ".")).
std::optional<std::pair<uint64_t, std::string>> parse_digits(std::string_view word);

}  // namespace tivok::formatter::hindi_numbers
