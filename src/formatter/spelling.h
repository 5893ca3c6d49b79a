#pragma once
// American to British spelling, word for word from a fixed map.
#include <string>
#include <string_view>
#include <unordered_map>

namespace tivok::spelling {

std::string apply_british_spelling(std::string_view text);
// The map from American (lower case) to British forms.
const std::unordered_map<std::string, std::string>& british_spellings();

}  // namespace tivok::spelling
