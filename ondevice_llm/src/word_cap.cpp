#include <string>
#include <vector>

#include "apple_intelligence/apple_intelligence.h"

namespace tivok::ondevice {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at `i`; the length it spans (1 for a stray byte).
char32_t decode(const std::string& s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) return b;
  char32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

}  // namespace

std::string cap_words(const std::string& answer, int32_t limit) {
  if (limit < 1) return answer;
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < answer.size();) {
    size_t len = 1;
    const char32_t c = decode(answer, i, len);
    if (is_white_space(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(answer, i, len);
    }
    i += len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  if (words.size() <= static_cast<size_t>(limit)) return answer;
  std::string out;
  for (int32_t k = 0; k < limit; ++k) {
    if (k) out += ' ';
    out += words[static_cast<size_t>(k)];
  }
  return out;
}

}  // namespace tivok::ondevice
