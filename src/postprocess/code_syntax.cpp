// Spoken code syntax for terminals and code editors: case-style phrases, straight quotes, spoken
// symbols and the spacing around them.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "formatter/pattern.h"
#include "formatter/strings.h"
#include "formatter/text.h"
#include "postprocess/post_process.h"

namespace tivok {
namespace {

using formatter::Pattern;

// "curly brace" is tried before "curly", so that "open curly brace" does not leave "brace" behind.
constexpr std::array<std::pair<const char*, const char*>, 13> kSpokenSymbols = {{
    {"open (?:paren|parenthesis|parentheses)", "("},
    {"close (?:paren|parenthesis|parentheses)", ")"},
    {"open (?:bracket|square bracket)", "["},
    {"close (?:bracket|square bracket)", "]"},
    {"open (?:brace|curly brace|curly)", "{"},
    {"close (?:brace|curly brace|curly)", "}"},
    {"triple equals", " === "},
    {"double equals|equals equals", " == "},
    {"not equals|bang equals", " != "},
    {"fat arrow", " => "},
    {"thin arrow|dash arrow", " -> "},
    {"equals sign|equals", " = "},
    {"underscore", "_"},
}};

// Compiled once on first use and shared by later calls. The trailing \s+ is part of the match, so
// m->end() is where the first word to join begins.
const Pattern& case_style_re() {
  static const Pattern re(
      "(?i)\\b(screaming snake case|constant case|snake case|kebab case|dash case|camel case|pascal case)\\s+");
  return re;
}

// The straight apostrophe counts as part of a word, so "don't" stays one word when a phrase is
// split.
bool is_word_char(char32_t c) { return c == U'\'' || text::is_alnum(c); }

// Words that begin a spoken symbol end a case phrase, so the symbol rows still find them. In
// "snake case user id equals five" the phrase stops at "equals", which later becomes " = ". The
// argument must already be lower case.
bool is_kept_stop_word(const std::string& lower) {
  static const std::array<const char*, 10> words = {"not",    "fat",    "open",   "thin",   "bang",
                                                    "close",  "equals", "double", "triple", "underscore"};
  for (const char* w : words)
    if (lower == w) return true;
  return false;
}

// Steps over plain spaces only; a tab or a line break stops it.
size_t skip_spaces(std::string_view s, size_t i) {
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}

// Expects the style and the words in lower case. "get user name" becomes getUserName in camel
// case, GetUserName in pascal case, get-user-name in kebab or dash case and get_user_name in snake
// case; the two remaining styles are the snake form in upper case.
std::string join_words(const std::string& style, const std::vector<std::string>& words) {
  std::string out;
  if (style == "camel case" || style == "pascal case") {
    for (size_t i = 0; i < words.size(); ++i)
      out += (i == 0 && style == "camel case") ? words[i] : capitalize_first(words[i]);
    return out;
  }
  const char* sep = (style == "kebab case" || style == "dash case") ? "-" : "_";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  if (style == "constant case" || style == "screaming snake case") return text::to_upper_full(out);
  return out;
}

// Copies the text through while replacing each style name and up to six following words with one
// identifier. pos marks the first byte not yet written, and span_end the end of what the
// identifier replaces.
std::string apply_case_phrases(std::string_view s) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    auto m = case_style_re().find(s, pos);
    if (!m) break;
    const std::string style = text::to_lower_full(m->group(1));
    std::vector<std::string> words;
    size_t i = m->end();
    size_t span_end = i;
    while (words.size() < 6 && i < s.size()) {
      size_t len = 0;
      if (!is_word_char(formatter::strings::decode_at(s, i, &len))) break;
      size_t j = i;
      while (j < s.size()) {
        size_t l = 0;
        if (!is_word_char(formatter::strings::decode_at(s, j, &l))) break;
        j += l;
      }
      const std::string lower = text::to_lower_full(s.substr(i, j - i));
      if (is_kept_stop_word(lower)) break;
      // "end case" or "stop case" closes a phrase early and is swallowed with it: "snake case user
      // id end case is" gives "user_id is". Without "case" behind it, "end" or "stop" is an
      // ordinary word of the name.
      if (lower == "end" || lower == "stop") {
        const size_t k = skip_spaces(s, j);
        if (k + 4 <= s.size() && formatter::strings::ascii_lower(s.substr(k, 4)) == "case") {
          if (!words.empty()) span_end = k + 4;
          break;
        }
      }
      words.push_back(lower);
      span_end = j;
      // Only a space continues the phrase, so punctuation or a line break after a word ends it.
      // span_end stays before the space, which keeps the gap to the next text.
      if (j >= s.size() || s[j] != ' ') break;
      i = skip_spaces(s, j);
    }
    // A style name with nothing to join is kept as spoken. Moving pos past the match keeps the
    // loop from finding it again.
    if (words.empty()) {
      out.append(s.substr(pos, m->end() - pos));
      pos = m->end();
      continue;
    }
    out.append(s.substr(pos, m->begin() - pos));
    out += join_words(style, words);
    pos = span_end;
  }
  out.append(s.substr(std::min(pos, s.size())));
  return out;
}

// Replaces the curly and low double quotes; single quotes stay as they are.
std::string straighten_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const char32_t c = formatter::strings::decode_at(s, i, &len);
    if (c == U'\u201C' || c == U'\u201D' || c == U'\u201E') out.push_back('"');
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// The passes run in order: "print ( x )" becomes "print (x )", then "print (x)", then "print(x)".
// The last pass comes at the end to collapse the double spaces left by padded symbols such as " =
// ".
std::string tidy_symbol_spacing(std::string text) {
  static const std::array<std::pair<Pattern, const char*>, 5> passes = {{
      {Pattern("\\s*_\\s*"), "_"},
      {Pattern("([(\\[])\\s+"), "$1"},
      {Pattern("\\s+([)\\]])"), "$1"},
      {Pattern("(\\w)\\s+([(\\[])"), "$1$2"},
      {Pattern(" {2,}"), " "},
  }};
  for (const auto& [re, templ] : passes) text = re.replace_all(text, templ);
  return text;
}

}  // namespace

std::string capitalize_first(std::string_view word) { return formatter::strings::upper_first(word); }

std::string apply_code_syntax(std::string_view input) {
  std::string text = straighten_quotes(apply_case_phrases(input));
  bool changed = false;
  // Row order matters: "triple equals" and "double equals" must be replaced before the bare
  // "equals" row, which would otherwise take their second word.
  for (const auto& [pattern, replacement] : kSpokenSymbols) {
    // The symbol rows are compiled for each call.
    const Pattern re(std::string("(?i)\\b(?:") + pattern + ")\\b");
    const std::string literal = replacement;
    std::string next = re.replace_all(text, [&literal](const formatter::Captures&) { return literal; });
    if (next != text) {
      changed = true;
      text = std::move(next);
    }
  }
  // Spacing is tidied only after a symbol was replaced, so text without spoken symbols keeps its
  // own spacing.
  return changed ? tidy_symbol_spacing(std::move(text)) : text;
}

}  // namespace tivok
