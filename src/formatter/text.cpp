/*
 * Wraps PCRE2 and ICU for word-level work on text: regexes that find filler words, conversion
 * between UTF-8 and code points, case mapping, and keys for custom words. Functions that inspect
 * single characters go through to_u32, work on whole code points and return through to_utf8, so
 * malformed bytes on that path come back as U+FFFD. A filler word passes from filler_pattern to
 * Regex::compile, and a custom word from normalize_for_match to usable_key.
 */
#include "formatter/text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdlib>

#include "base/log.h"
#include "formatter/strings.h"
#include "log_target.h"

namespace tivok::text {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("formatter::text");
}

// Owns one compiled pattern. Copies of a Regex share it through the shared_ptr, so it is freed
// once, when the last copy is gone.
struct Regex::Code {
  explicit Code(pcre2_code* c) : code(c) {}
  ~Code() { pcre2_code_free(code); }
  pcre2_code* code;
};

std::optional<Regex> Regex::compile(const std::string& pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code == nullptr) return std::nullopt;
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
  Regex r;
  r.code_ = std::make_shared<Code>(code);
  return r;
}

// Offsets are byte positions in the subject, with `end` exclusive. A negative result from PCRE2,
// be it no match or an error such as invalid UTF-8, ends the search and keeps what was found so
// far.
std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  size_t start = 0;
  // The bound is inclusive because an empty match can still sit at the very end of the subject.
  while (start <= subject.size()) {
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                         0, md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.push_back({ov[0], ov[1]});
    if (ov[1] > ov[0]) {
      start = ov[1];
    } else {
      // An empty match: step over one whole character.
      start = ov[1] + 1;
      while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
    }
  }
  pcre2_match_data_free(md);
  return out;
}

// Copies the gaps between matches and inserts the replacement literally, so "$1" in it is plain
// text.
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  size_t last = 0;
  for (const Match& m : find_all(subject)) {
    out.append(subject.substr(last, m.begin - last));
    out.append(replacement);
    last = m.end;
  }
  out.append(subject.substr(last));
  return out;
}

std::string filler_pattern(std::string_view word) {
  std::string escaped;
  for (char c : word) {
    auto u = static_cast<unsigned char>(c);
    // A backslash before ASCII punctuation makes it literal in PCRE2: "uh-huh" becomes "uh\-huh".
    // Bytes from 0x80 up stay bare, since a backslash inside a multi-byte character would break
    // the pattern's UTF-8.
    if (u < 0x80 && !std::isalnum(u)) escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "(?i)\\b" + escaped + "\\b[,.]?";
}

void build_filler_regex(std::string_view word, std::vector<Regex>& patterns) {
  auto r = Regex::compile(filler_pattern(word));
  if (!r) {
    fw::log::error(kLog, "Built-in filler pattern failed to compile: {}", word);
    std::abort();
  }
  patterns.push_back(std::move(*r));
}

// The result can be shorter than `words`, so positions in the two lists need not correspond.
std::vector<Regex> build_custom_filler_regex(const std::vector<std::string>& words) {
  std::vector<Regex> out;
  for (const auto& w : words)
    if (auto r = Regex::compile(filler_pattern(w))) out.push_back(std::move(*r));
  return out;
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    size_t len = 0;
    out.push_back(formatter::strings::decode_at(utf8, i, &len));
    i += len;
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c >= 0xD800 && (c < 0xE000 || c > 0x10FFFF)) c = 0xFFFD;  // no surrogates or values past Unicode
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool is_alpha(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_alnum(char32_t c) {
  if (is_alpha(c)) return true;
  auto t = u_charType(static_cast<UChar32>(c));
  // Numbers beyond the decimal digits count too, such as the Roman numeral "Ⅳ" or a superscript
  // "²".
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_upper(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_whitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
// One code point in, one out: "ß" stays "ß" here, while to_upper_full gives "SS".
char32_t to_upper_simple(char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); }

std::string to_lower_full(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  std::string out;
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "I" into a dotless "ı".
  u.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string to_upper_full(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  std::string out;
  u.toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

void push_word_with_pending_capital(std::string& out, std::string_view piece, bool& capital_pending) {
  if (!capital_pending) {
    out.append(piece);
    return;
  }
  std::u32string p = to_u32(piece);
  size_t i = 0;
  while (i < p.size() && !is_alnum(p[i])) ++i;
  // A piece such as "--" has nothing to capitalize, so it goes out unchanged and the flag stays
  // set for the next piece.
  if (i == p.size()) {
    out.append(piece);
    return;
  }
  // The piece is cut in three around its first letter or digit: "(hello" gives "(", "H" and
  // "ello".
  out += to_utf8(std::u32string_view(p).substr(0, i));
  out += to_upper_full(to_utf8(std::u32string_view(p).substr(i, 1)));
  out += to_utf8(std::u32string_view(p).substr(i + 1));
  capital_pending = false;
}

std::string normalize_for_match(std::string_view text) {
  std::u32string kept;
  for (char32_t c : to_u32(text))
    if (is_alnum(c)) kept.push_back(c);
  return to_lower_full(to_utf8(kept));
}

namespace {
// Accepts only non-empty keys of ASCII letters and digits, so "Café" with the key "café" gets
// none.
bool usable_key(const std::string& key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (c >= 0x80 || !std::isalnum(c)) return false;
  return true;
}
}  // namespace

std::vector<std::pair<std::string, size_t>> custom_word_keys(const std::vector<std::string>& words) {
  std::vector<std::pair<std::string, size_t>> out;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string key = normalize_for_match(words[i]);
    if (usable_key(key)) out.emplace_back(key, i);
    if (words[i].find('&') != std::string::npos) {
      std::string spelled;
      // An ampersand also matches as the spoken word: "R&D" gives the keys "rd" and "randd", both
      // with the same index.
      for (char c : words[i]) spelled += c == '&' ? std::string(" and ") : std::string(1, c);
      std::string key2 = normalize_for_match(spelled);
      if (usable_key(key2) && key2 != key) out.emplace_back(key2, i);
    }
  }
  return out;
}

std::pair<std::string, std::string> split_outer_punctuation(std::string_view token) {
  std::u32string t = to_u32(token);
  size_t first = 0;
  while (first < t.size() && !is_alnum(t[first])) ++first;
  // A token without letters or digits comes back whole in both halves: "..." gives "..." twice.
  if (first == t.size()) return {std::string(token), std::string(token)};
  size_t last = t.size();
  while (last > first && !is_alnum(t[last - 1])) --last;
  std::u32string_view v(t);
  return {to_utf8(v.substr(0, first)), to_utf8(v.substr(last))};
}

// The returned views point into the buffer behind `text`, which must outlive them.
std::vector<std::u32string_view> split_whitespace(std::u32string_view text) {
  std::vector<std::u32string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_whitespace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_whitespace(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace tivok::text

namespace tivok::formatter {

std::string primary_language_subtag(std::string_view code) {
  // Without a separator the search gives npos and the whole code is kept; "pt-BR" gives "pt".
  return std::string(code.substr(0, code.find_first_of("-_")));
}

}  // namespace tivok::formatter
