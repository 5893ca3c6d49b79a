/*
 * Stateless helpers for trimming, replacing, reading and checking text, and for turning a file
 * stem into a title.
 */
#include "managers/model/text_util.h"

#include <unicode/unistr.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "base/ascii.h"

namespace tivok {

std::string trim(const std::string& s) { return std::string(fw::trim_ascii_space(s)); }

// `from` must not be empty, as an empty string matches everywhere. The search goes on after the
// inserted text, so a `to` that contains `from` is not replaced again.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// An empty file gives an empty string; only a failure gives none.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

bool is_valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > s.size()) return false;
    // Keeps the payload bits of the first byte: for C3 A9 the mask is 0x1F, leaving 3, and the
    // next byte makes it 0xE9.
    uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (uint8_t(s[i + k]) & 0x3F);
    }
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (C0 80 gives 0, below 0x80), surrogates and values past the Unicode
    // range.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string stem_display_name(const std::string& stem) {
  std::string spaced = replace_all(replace_all(stem, "-", " "), "_", " ");
  std::istringstream words(spaced);
  std::vector<std::string> out;
  for (std::string w; words >> w;) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(w);
    // A first character outside the basic plane takes two UTF-16 units, which must not be split.
    int32_t first_len = U16_LENGTH(u.char32At(0));
    icu::UnicodeString head(u, 0, first_len);
    head.toUpper();
    icu::UnicodeString rest(u, first_len);
    std::string s;
    (head + rest).toUTF8String(s);
    out.push_back(std::move(s));
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) joined += (i ? " " : "") + out[i];
  return joined;
}

}  // namespace tivok
