/*
 * Checks, trims and decodes UTF-8 text. Validation and trimming step through the bytes with the
 * strict decode, which reports malformed input as length 0. decode_utf8 has its own faster loop
 * without checks, so its input has to be validated first.
 */
#include "base/utf8.h"

#include <cstdint>

namespace fw {
namespace {

// Decodes the code point that starts at `i`; returns its length, or 0 when the bytes are malformed.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // min is the smallest value that needs this length, which refuses overlong forms: c0 af decodes
  // to 0x2f, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The code points with Unicode's White_Space property; the zero width space U+200B is not among
// them.
bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    size_t n = decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The result is a view into the caller's buffer and lives no longer than it does. Text of spaces
// alone gives an empty view.
std::string_view trim_unicode_space(std::string_view text) {
  char32_t cp;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = decode(text, begin, cp);
    if (n == 0 || !is_space(cp)) break;
    begin += n;
  }
  size_t end = begin;  // end of the last non-space code point
  // Scans forward, moving end only past non-space characters: " a b " starts at 1, end goes to 2
  // and then 4, leaving "a b".
  for (size_t i = begin; i < text.size();) {
    size_t n = decode(text, i, cp);
    if (n == 0) n = 1;
    i += n;
    if (!is_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

// Precondition: is_valid_utf8 holds for the text, since lead bytes are trusted for the length and
// continuation bytes are read unchecked.
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    // The shift leaves the lead byte's payload bits: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4.
    char32_t c = n == 1 ? b : b & (0x7f >> n);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out.push_back(c);
    i += n;
  }
  return out;
}

}  // namespace fw
