#pragma once
// Lists dictated with ordinal markers ("primo …, secondo …, terzo …") become numbered lists.
#include <string>
#include <string_view>

namespace tivok::formatter::ordinals {

// Italian, Dutch, Portuguese and Polish; any other code returns the text unchanged.
std::string format_ordinal_list(std::string_view text, std::string_view language);

}  // namespace tivok::formatter::ordinals
