#pragma once
// ASCII case handling and hex digits for protocol words, identifiers and settings values: only the
// letters A-Z change, so UTF-8 text and the C library's locale never alter a byte.
#include <string>
#include <string_view>

namespace fw {

// `text` with A-Z lower-cased; every other byte as it was.
std::string ascii_lower(std::string_view text);

// Whether `a` and `b` are equal when A-Z and a-z are taken as the same.
bool ascii_iequals(std::string_view a, std::string_view b);

// `text` without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim_ascii_space(std::string_view text);

// The value of the hex digit `c` (0-9, a-f, A-F), or -1 for any other byte.
int hex_digit(char c);

}  // namespace fw
