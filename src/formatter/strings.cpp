/*
 * Walks UTF-8 bytes one character at a time, forward with decode_at and backward with
 * previous_start, and builds the trimming and capitalizing on those two steps. A malformed
 * sequence decodes to U+FFFD with length 1, so a forward loop always moves on. Trimmed results are
 * views into the caller's bytes and last only as long as those do.
 */
#include "formatter/strings.h"

#include "formatter/text.h"

namespace tivok::formatter::strings {

char32_t decode_at(std::string_view s, size_t i, size_t* length) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xE2 >> 4 is 0xE, so three bytes. A
  // continuation byte in lead position gives 0 and is refused.
  size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *length = 1;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      *length = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) {
    *length = 1;
    return 0xFFFD;
  }
  *length = n;
  return c;
}

size_t previous_start(std::string_view s, size_t i) {
  if (i == 0) return 0;
  // Steps back over at most three continuation bytes, as no UTF-8 character is longer than four.
  size_t j = i - 1;
  while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80 && i - j < 4) --j;
  return j;
}

char32_t last_char(std::string_view s) {
  if (s.empty()) return 0;
  size_t len = 0;
  return decode_at(s, previous_start(s, s.size()), &len);
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    if (!text::is_whitespace(decode_at(s, i, &len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t e = s.size();
  while (e > 0) {
    size_t b = previous_start(s, e), len = 0;
    if (!text::is_whitespace(decode_at(s, b, &len))) break;
    e = b;
  }
  return s.substr(0, e);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string upper_first(std::string_view s) {
  if (s.empty()) return {};
  size_t len = 0;
  char32_t c = decode_at(s, 0, &len);
  std::string out;
  if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
  else if (c < 0x80) out.push_back(static_cast<char>(c));
  else out = text::to_upper_full(s.substr(0, len));
  out.append(s.substr(len));
  return out;
}

}  // namespace tivok::formatter::strings
