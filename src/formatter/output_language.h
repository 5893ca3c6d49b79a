#pragma once
// The languages a dictation can be translated to, by their two-letter code.
#include <optional>
#include <string>
#include <string_view>

namespace tivok {

// The English name of an output language ("de" -> "German"); nothing for any other code.
std::optional<std::string> language_name_for_code(std::string_view code);

}  // namespace tivok
