#pragma once
// English number words to digits, with years, clock times, percent, spoken digit runs and
// dollar amounts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tivok::formatter::numbers {

std::string convert_english(std::string_view text);
std::optional<uint64_t> ones_value(std::string_view word);
std::optional<uint64_t> tens_value(std::string_view word);
bool is_number_word(std::string_view word);
// Indian digit grouping: the last three digits, then groups of two ("12,34,567").
std::string group_indian(uint64_t value);

}  // namespace tivok::formatter::numbers
