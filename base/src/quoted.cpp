/*
 * Turns arbitrary bytes into a double-quoted string with control, quote and layout-changing
 * characters escaped. quoted walks the text from the front and asks sequence for the next code
 * point, then drops either that whole sequence or one malformed byte, so each pass advances. Other
 * well-formed text is copied byte for byte.
 */
#include "base/quoted.h"

#include <fmt/format.h>

namespace fw {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` and its value; 0 when there is none.
size_t sequence(std::string_view s, char32_t& value) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  char32_t v = 0;
  if (c < 0x80) {
    value = c;
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    n = 2, v = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, v = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, v = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3f);
  }
  // The byte checks alone let through overlong forms, surrogates and values past U+10FFFF: e0 80
  // 80 gives v = 0, below 0x800, and is refused here.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10ffff)) || (v >= 0xd800 && v <= 0xdfff)) return 0;
  value = v;
  return n;
}

// C1 controls, line separators and bidirectional marks, which could break or reorder a displayed
// line.
bool escaped_as_u(char32_t v) {
  return (v >= 0x80 && v <= 0x9f) || v == 0x2028 || v == 0x2029 || (v >= 0x202a && v <= 0x202e) ||
         (v >= 0x2066 && v <= 0x2069) || v == 0x200e || v == 0x200f || v == 0x061c;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    char32_t v = 0;
    const size_t n = sequence(text, v);
    if (n == 0) {
      // Only one byte is consumed, so decoding can resume at the next: the bytes e2 41 give \xe2
      // and then A.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (v) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (v < 0x20 || v == 0x7f)
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(v));
        else if (escaped_as_u(v))
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(v));
        else
          out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace fw
