#pragma once
// Byte-level UTF-8 checks for text that comes from the operating system.
#include <string>
#include <string_view>

namespace fw {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` without Unicode white space at either end; `text` must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// The scalar values of `text`, which must be valid UTF-8.
std::u32string decode_utf8(std::string_view text);

}  // namespace fw
