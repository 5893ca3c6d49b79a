// The rules pass's own small steps: repeated function words, the Spanish "eh", white space and
// line capitals, the English filler phrase and "Reel".
#include <unicode/uchar.h>

#include "base/ascii.h"
#include "formatter/pattern.h"
#include "formatter/rules.h"
#include "formatter/strings.h"
#include "formatter/text.h"

namespace tivok::formatter::rules {
namespace {

// Matches two listed words with a comma and one space between them. The two groups are
// independent, so "the, a" matches as well; collapse_duplicate_words compares them and decides.
const Pattern& duplicate_word_re() {
  static const Pattern p(
      "(?i)\\b(the|a|an|to|of|in|on|for|and|i|we|it|is|that|this|der|die|das|ein|eine|und|le|la|les|un|une|de|"
      "et|el|los|las|una|y|que)\\b, (the|a|an|to|of|in|on|for|and|i|we|it|is|that|this|der|die|das|ein|eine|"
      "und|le|la|les|un|une|de|et|el|los|las|una|y|que)\\b");
  return p;
}
// Group 1 holds what stood before "eh" and goes back in: "Bueno, eh, vamos" becomes "Bueno,
// vamos".
const Pattern& spanish_eh_re() {
  static const Pattern p("(?i)(^|[\\s,¿¡])eh,\\s*");
  return p;
}
const Pattern& blank_run_re() {
  static const Pattern p("[ \\t]{2,}");
  return p;
}
const Pattern& blanks_before_break_re() {
  static const Pattern p("[ \\t]+\\n");
  return p;
}
// Needs a word before the phrase and a comma after it, so "do you know him" stays. "It is, you
// know, fine" becomes "It is fine".
const Pattern& you_know_re() {
  static const Pattern p("(?i)(\\b[a-z]+),?\\s+(?:like,?\\s+)?you know,\\s*");
  return p;
}
// Group 5 takes in a following "estate" so that fix_reel can tell property from video and leave
// the match as it was.
const Pattern& reel_re() {
  static const Pattern p("(?i)\\b(instagram|insta|ig|facebook|fb|tiktok|youtube|shorts)(\\s+)(real)(s?)\\b(\\s+estate\\b)?");
  return p;
}


// Length in bytes of the UTF-8 character at `i`.
size_t char_len(std::string_view s, size_t i) {
  // The byte at `i` counts unchecked, so the result is at least 1 and a caller moves forward;
  // continuation bytes (10xxxxxx) add to it, giving 2 for "é".
  size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// The first character upper-cased: ASCII directly, anything else by its full mapping.
std::string upper_first(std::string_view s) {
  if (s.empty()) return {};
  size_t n = char_len(s, 0);
  std::string out;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
  else if (c < 0x80) out.push_back(static_cast<char>(c));
  else out = text::to_upper_full(s.substr(0, n));
  out.append(s.substr(n));
  return out;
}

std::string trim_start(std::string_view s) {
  return std::string(strings::trim_start(s));
}

std::string trim(std::string_view s) {
  return std::string(strings::trim(s));
}

bool starts_lower(std::string_view s) {
  if (s.empty()) return false;
  std::u32string first = text::to_u32(s.substr(0, char_len(s, 0)));
  if (first.empty()) return false;
  char32_t c = first[0];
  if (c >= U'a' && c <= U'z') return true;
  // U+00AA is the first lower-case character past ASCII, so anything below it needs no property
  // lookup.
  return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

}  // namespace

std::string capitalize_line(std::string_view line) {
  if (line.empty() || line == "- ") return std::string(line);
  if (line.substr(0, 2) == "- ") return "- " + upper_first(line.substr(2));
  return upper_first(line);
}

std::string capitalize_lines(std::string_view input) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = input.find('\n', start);
    // On the last line npos serves as the length and takes the rest. Text ending in a newline
    // yields one more empty line, which keeps that newline.
    out += capitalize_line(input.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

std::string collapse_duplicate_words(std::string_view input) {
  return duplicate_word_re().replace_all(input, [](const Captures& m) {
    // "The, the cat" keeps the first spelling and gives "The cat"; unequal words go back whole,
    // comma included.
    if (fw::ascii_iequals(m.group(1), m.group(2))) return std::string(m.group(1));
    return std::string(m.whole());
  });
}

std::string remove_spanish_eh(std::string_view input) {
  std::string replaced = spanish_eh_re().replace_all(input, "$1");
  std::string before = trim_start(input);
  std::string after = trim_start(replaced);
  // A match removes at least the three bytes of "eh,", so equal sizes mean nothing matched and the
  // input returns with its leading white space.
  if (before.size() == after.size()) return std::string(input);
  // Dropping an opening "Eh," exposes a lower-case word: "Eh, vamos" becomes "Vamos".
  return starts_lower(after) ? capitalize_line(after) : after;
}

std::string clean_whitespace(std::string_view input) {
  std::string t = blank_run_re().replace_all(input, " ");
  t = blanks_before_break_re().replace_all(t, "\n");
  // Trimming comes first because capitalize_lines looks at a line's very first character, and a
  // leading blank would hide the letter.
  return capitalize_lines(trim(t));
}

std::string remove_you_know(std::string_view input) { return you_know_re().replace_all(input, "$1 "); }

std::string fix_reel(std::string_view input) {
  return reel_re().replace_all(input, [](const Captures& m) {
    // "insta reals" becomes "insta Reels", while "Facebook real estate" is returned untouched.
    if (m.matched(5)) return std::string(m.whole());
    return std::string(m.group(1)) + std::string(m.group(2)) + "Reel" + std::string(m.group(4));
  });
}

}  // namespace tivok::formatter::rules
