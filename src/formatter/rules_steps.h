#pragma once
// Passes of other modules that the rules pass runs at its steps.
#include <string>
#include <string_view>

namespace tivok::formatter::rules::steps {

std::string format_ordinal_list(std::string_view text, std::string_view language);
std::string convert_hindi_numbers(std::string_view text);
std::string convert_european_numbers(std::string_view text, std::string_view language);

}  // namespace tivok::formatter::rules::steps
