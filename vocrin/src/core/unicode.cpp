/*
 * Turns text into the pieces that byte-level BPE works on. A Scan decodes the UTF-8 into code
 * points and looks up the flags of each, a span function cuts those into [start, end) ranges,
 * to_utf8 encodes the ranges again, and to_byte_level rewrites the bytes in the printable
 * alphabet. The flag table and the alphabet are built on first use and then only read. Malformed
 * input throws from the decoder, and only unicode_to_byte catches it.
 */
#include "core/unicode.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "core/unicode_table.h"

namespace vocrin::unicode {
namespace {

struct FlagTables {
  std::vector<uint16_t> bmp;  // dense flags of U+0000..U+FFFF, whitespace included
};

// The local static is initialized once even with concurrent first callers. The table is never
// freed, so it stays usable while other statics are destroyed at exit.
const FlagTables& flag_tables() {
  static const FlagTables* tables = [] {
    auto* t = new FlagTables;
    t->bmp.assign(0x10000, 0);
    // The last entry only closes the range before it, so the loop stops one short and can read i +
    // 1.
    for (size_t i = 0; i + 1 < kCategoryRangeCount; ++i) {
      const uint32_t lo = kCategoryRanges[i].first;
      const uint32_t hi = std::min<uint32_t>(kCategoryRanges[i + 1].first, 0x10000);
      for (uint32_t c = lo; c < hi; ++c) t->bmp[c] = kCategoryRanges[i].flags;
      if (hi == 0x10000) break;
    }
    // Runs after the category fill, which assigns whole values and would wipe a whitespace bit set
    // earlier.
    for (size_t i = 0; i < kWhiteSpaceCount; ++i)
      if (kWhiteSpace[i] < 0x10000) t->bmp[kWhiteSpace[i]] |= kFlagWhitespace;
    return t;
  }();
  return *tables;
}

struct ByteAlphabet {
  std::array<std::string, 256> text;
  std::array<uint32_t, 256> codepoint{};
  std::unordered_map<uint32_t, uint8_t> to_byte;
};

// Printable bytes keep their own value as code point; the others take U+0100 upward in byte order.
// Byte 0 becomes U+0100, space (32) becomes U+0120, 127 becomes U+0121 and 173, the last one,
// U+0143. Vocabulary strings depend on this exact order.
const ByteAlphabet& byte_alphabet() {
  static const ByteAlphabet* alphabet = [] {
    auto* a = new ByteAlphabet;
    uint32_t next = 0x100;
    for (uint32_t b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      a->codepoint[b] = printable ? b : next++;
    }
    for (uint32_t b = 0; b < 256; ++b) {
      a->text[b] = codepoint_to_utf8(a->codepoint[b]);
      a->to_byte.emplace(a->codepoint[b], static_cast<uint8_t>(b));
    }
    return a;
  }();
  return *alphabet;
}

[[noreturn]] void malformed(const char* what) { throw std::invalid_argument(what); }

bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// The code points of a text with their flags, and the scanning helpers the three splits share.
struct Scan {
  // Must stay declared before n, whose initializer reads its size.
  std::vector<uint32_t> cps;
  std::vector<uint16_t> flags;
  size_t n = 0;

  explicit Scan(const std::string& text) : cps(utf8_to_codepoints(text)), n(cps.size()) {
    flags.reserve(n);
    for (uint32_t c : cps) flags.push_back(codepoint_flags(c));
  }
  // The class tests are false past the end, so a rule may probe p + 1 without a bounds check of
  // its own.
  bool L(size_t i) const { return i < n && (flags[i] & kFlagLetter); }
  bool N(size_t i) const { return i < n && (flags[i] & kFlagNumber); }
  bool W(size_t i) const { return i < n && (flags[i] & kFlagWhitespace); }
  // Anything with a category that is no letter, number or whitespace, so marks and unassigned code
  // points count too. A code point with no flags at all belongs to no class.
  bool O(size_t i) const {
    return i < n && !(flags[i] & (kFlagLetter | kFlagNumber | kFlagWhitespace)) && (flags[i] & kCategoryMask);
  }
  bool crlf(size_t i) const { return i < n && (cps[i] == '\r' || cps[i] == '\n'); }
  template <class Pred>
  size_t run(size_t i, Pred pred) const {
    while (i < n && pred(i)) ++i;
    return i;
  }
};

uint32_t fold(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// End of an apostrophe contraction at p, or 0.
size_t contraction(const Scan& s, size_t p, bool fold_case) {
  // 0 can mean "none" because a real end is at least 2. What follows the suffix is not looked at:
  // "'system" gives "'s" and leaves "ystem".
  if (s.cps[p] != '\'' || p + 1 >= s.n) return 0;
  auto at = [&](size_t i) { return fold_case ? fold(s.cps[i]) : s.cps[i]; };
  const uint32_t a = at(p + 1);
  if (a == 's' || a == 't' || a == 'm' || a == 'd') return p + 2;
  if (p + 2 < s.n) {
    const uint32_t b = at(p + 2);
    if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return p + 3;
  }
  return 0;
}

// Cuts the text into [start, end) code-point spans by `rule`, which gives the end of the piece at p.
template <class Rule>
std::vector<std::pair<size_t, size_t>> cut(const Scan& s, Rule rule) {
  std::vector<std::pair<size_t, size_t>> spans;
  size_t p = 0;
  size_t last_end = 0;
  while (p < s.n) {
    size_t e = rule(p);
    // Forces at least one code point of progress, so no rule can stall the loop.
    if (e <= p) e = p + 1;
    if (e > last_end || spans.empty()) {
      spans.emplace_back(p, e);
      last_end = e;
    }
    p = e;
  }
  return spans;
}

// Tries a contraction, then a run of one class with an optional space before it, then whitespace,
// then a lone code point. The order matters: an apostrophe is also in class O and would otherwise
// start a punctuation run. "a  b" gives "a", " ", " b".
std::vector<std::pair<size_t, size_t>> gpt2_spans(const Scan& s) {
  std::vector<std::pair<size_t, size_t>> spans;
  size_t p = 0;
  while (p < s.n) {
    if (size_t e = contraction(s, p, false)) {
      spans.emplace_back(p, e);
      p = e;
      continue;
    }
    // Only U+0020 attaches to the next run; a tab or newline stays out of it.
    const size_t q = s.cps[p] == ' ' ? p + 1 : p;
    if (q < s.n) {
      size_t e = 0;
      if (s.L(q)) e = s.run(q, [&](size_t i) { return s.L(i); });
      else if (s.N(q)) e = s.run(q, [&](size_t i) { return s.N(i); });
      else if (s.O(q)) e = s.run(q, [&](size_t i) { return s.O(i); });
      if (e > 0) {
        spans.emplace_back(p, e);
        p = e;
        continue;
      }
    }
    if (s.W(p)) {
      const size_t end = s.run(p, [&](size_t i) { return s.W(i); });
      const size_t r = end - p;
      if (end == s.n) {
        spans.emplace_back(p, end);
        p = end;
      } else if (r == 1) {
        // Taken whole, since end - 1 would equal p here and the loop would never advance.
        spans.emplace_back(p, p + 1);
        p += 1;
      } else {
        // All but the last character, which joins the word that follows.
        spans.emplace_back(p, end - 1);
        p = end - 1;
      }
      continue;
    }
    spans.emplace_back(p, p + 1);
    p += 1;
  }
  return spans;
}

// The granite variant differs in two places: digits group by up to three, and a punctuation run
// does not take the line breaks after it.
std::vector<std::pair<size_t, size_t>> qwen2_spans(const Scan& s, bool granite) {
  return cut(s, [&](size_t p) -> size_t {
    const uint32_t c = s.cps[p];
    if (!s.crlf(p))
      if (size_t e = contraction(s, p, true)) return e;
    // A word may take one leading code point that is no digit, CR or LF, so "(foo" and " foo" are
    // single pieces.
    if (!s.crlf(p) && !s.N(p) && (s.L(p) || s.L(p + 1))) return s.run(p + 1, [&](size_t i) { return s.L(i); });
    if (s.N(p)) {
      // "2024" becomes four pieces here, but "202" and "4" with granite.
      if (!granite) return p + 1;
      size_t e = p + 1;
      while (e < s.n && e < p + 3 && s.N(e)) ++e;
      return e;
    }
    const bool space = c == ' ';
    bool punct = false;
    if (space && p + 1 == s.n) {
      punct = true;
    } else if (space) {
      punct = !s.L(p + 1) && !s.N(p + 1) && !s.W(p + 1);
    } else {
      punct = s.O(p);
    }
    if (punct) {
      // The optional space is skipped first because it is not in class O. " !!\n" is one piece
      // here, while granite leaves the "\n" for the next.
      size_t e = s.run(space ? p + 1 : p, [&](size_t i) { return s.O(i); });
      if (!granite) e = s.run(e, [&](size_t i) { return s.crlf(i); });
      return e;
    }
    if (s.W(p)) {
      const size_t end = s.run(p, [&](size_t i) { return s.W(i); });
      size_t after_break = 0;
      for (size_t i = p; i < end; ++i)
        if (s.crlf(i)) after_break = i + 1;
      // Whitespace is cut after its last line break: " \n  x" gives " \n", " ", " x".
      if (after_break > 0) return after_break;
      if (end - p == 1) return p + 1;
      if (end == s.n) return end;
      // Leaves the last whitespace character for the next piece, where a word or punctuation can
      // take it.
      return end - 1;
    }
    return p + 1;
  });
}

std::vector<std::string> to_utf8(const Scan& s, const std::vector<std::pair<size_t, size_t>>& spans) {
  std::vector<std::string> out;
  out.reserve(spans.size());
  for (auto [a, b] : spans) {
    std::string piece;
    for (size_t i = a; i < b; ++i) piece += codepoint_to_utf8(s.cps[i]);
    out.push_back(std::move(piece));
  }
  return out;
}

std::vector<std::string> to_byte_level(std::vector<std::string> pieces) {
  const ByteAlphabet& a = byte_alphabet();
  for (std::string& piece : pieces) {
    std::string mapped;
    // Every alphabet character lies below U+0800 and so needs at most two bytes.
    mapped.reserve(piece.size() * 2);
    // The unsigned type keeps bytes from 0x80 up from becoming negative indexes.
    for (unsigned char b : piece) mapped += a.text[b];
    piece = std::move(mapped);
  }
  return pieces;
}

}  // namespace

size_t utf8_len(uint8_t lead) {
  static constexpr uint8_t kLen[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
  // The high nibble is enough: 8 to B are continuation bytes, C and D lead two bytes, E three, F
  // four.
  return kLen[lead >> 4];
}

// For example, U+0120 gives C4 A0.
std::string codepoint_to_utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    throw std::invalid_argument("vocrin::unicode: codepoint out of range");
  }
  return out;
}

// The offset must be below the size on entry. It moves only on success, so after a throw it still
// points at the bad sequence.
uint32_t decode_utf8(const std::string& s, size_t* offset) {
  const size_t i = *offset;
  const size_t n = s.size();
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b = at(i);
  if (b < 0x80) {
    *offset = i + 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0) {
    if (!(i + 1 < n && is_cont(at(i + 1)))) malformed("vocrin::unicode: malformed UTF-8 (2-byte)");
    *offset = i + 2;
    return (uint32_t(b & 0x1F) << 6) | (at(i + 1) & 0x3F);
  }
  if ((b & 0xF0) == 0xE0) {
    if (!(i + 2 < n && is_cont(at(i + 1)) && is_cont(at(i + 2)))) malformed("vocrin::unicode: malformed UTF-8 (3-byte)");
    *offset = i + 3;
    return (uint32_t(b & 0x0F) << 12) | (uint32_t(at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
  }
  if ((b & 0xF8) == 0xF0) {
    if (!(i + 3 < n && is_cont(at(i + 1)) && is_cont(at(i + 2)) && is_cont(at(i + 3))))
      malformed("vocrin::unicode: malformed UTF-8 (4-byte)");
    *offset = i + 4;
    return (uint32_t(b & 0x07) << 18) | (uint32_t(at(i + 1) & 0x3F) << 12) | (uint32_t(at(i + 2) & 0x3F) << 6) |
           (at(i + 3) & 0x3F);
  }
  // Reached by a stray continuation byte (80 to BF) or by F8 to FF.
  malformed("vocrin::unicode: malformed UTF-8 lead byte");
}

std::vector<uint32_t> utf8_to_codepoints(const std::string& s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  size_t offset = 0;
  while (offset < s.size()) out.push_back(decode_utf8(s, &offset));
  return out;
}

uint16_t codepoint_flags(uint32_t cp) {
  if (cp < 0x10000) return flag_tables().bmp[cp];
  const CodepointRange* begin = kCategoryRanges;
  const CodepointRange* end = kCategoryRanges + kCategoryRangeCount;
  // upper_bound finds the first range starting after cp, so the entry before it is the one holding
  // cp.
  const CodepointRange* it =
      std::upper_bound(begin, end, cp, [](uint32_t c, const CodepointRange& r) { return c < r.first; });
  uint16_t flags = (it == begin) ? 0 : (it - 1)->flags;
  if (std::binary_search(kWhiteSpace, kWhiteSpace + kWhiteSpaceCount, cp)) flags |= kFlagWhitespace;
  return flags;
}

const std::string& byte_to_unicode(uint8_t byte) { return byte_alphabet().text[byte]; }

int unicode_to_byte(const std::string& s) {
  if (s.empty()) return -1;
  try {
    size_t offset = 0;
    const uint32_t cp = decode_utf8(s, &offset);
    // More than one character in the string is no match.
    if (offset != s.size()) return -1;
    const auto& map = byte_alphabet().to_byte;
    const auto it = map.find(cp);
    return it == map.end() ? -1 : it->second;
  } catch (const std::invalid_argument&) {
    return -1;
  }
}

std::vector<std::string> split_gpt2_raw(const std::string& text) {
  const Scan s(text);
  return to_utf8(s, gpt2_spans(s));
}

std::vector<std::string> split_gpt2(const std::string& text) { return to_byte_level(split_gpt2_raw(text)); }

std::vector<std::string> split_qwen2(const std::string& text) {
  const Scan s(text);
  return to_byte_level(to_utf8(s, qwen2_spans(s, false)));
}

std::vector<std::string> split_granite(const std::string& text) {
  const Scan s(text);
  return to_byte_level(to_utf8(s, qwen2_spans(s, true)));
}

}  // namespace vocrin::unicode
