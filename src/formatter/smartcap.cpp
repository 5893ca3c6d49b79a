#include "formatter/smartcap.h"

#include <array>

#include "formatter/text.h"

namespace tivok::smartcap {
namespace {

// Entries are lower case because the lookup uses the lowered word. A word not listed keeps its
// capital, since it may be a name.
constexpr std::string_view kLowercaseWords[] = {
    "the", "a", "an", "and", "but", "or", "so", "if", "then", "because", "that", "this", "these", "those",
    "it", "its", "we", "you", "he", "she", "they", "there", "here", "what", "when", "where", "which", "who",
    "whom", "how", "why", "can", "could", "would", "should", "will", "shall", "may", "might", "must", "do",
    "does", "did", "is", "are", "was", "were", "be", "been", "have", "has", "had", "not", "no", "yes", "to",
    "of", "in", "on", "at", "for", "with", "from", "by", "about", "as", "also", "just", "please", "thanks",
    "thank", "let", "let's", "make", "get", "go", "going", "maybe", "anyway", "however", "although",
    "though", "while", "since", "after", "before", "until", "once", "still", "only", "even", "now", "today",
    "tomorrow", "tonight", "my", "our", "your", "his", "her", "their", "some", "any", "all", "one", "two",
    "three", "more", "most", "much", "many", "very", "really", "actually", "basically", "honestly",
    "otherwise", "meanwhile", "instead", "plus", "like", "right", "sure", "okay", "well", "yeah", "we're",
    "you're", "they're", "it's", "that's", "there's", "here's", "don't", "doesn't", "didn't", "can't",
    "won't", "isn't", "aren't", "wasn't", "weren't", "i'm", "i'll"};

bool in_list(std::string_view w) {
  for (auto x : kLowercaseWords)
    if (x == w) return true;
  return false;
}

// `| 0x20` folds ASCII capitals onto small letters: 'A' (0x41) becomes 0x61, while '@' (0x40)
// becomes 0x60, just outside the range.
bool is_letter(char32_t c) { return c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') : text::is_alpha(c); }

bool marks_sentence_start(char32_t c) {
  switch (c) {
    case '\n': case '\r': case '!': case '"': case '(': case '.': case ':': case '?': case '[':
    case 0x201C: case 0x2026:
      return true;
    default:
      return false;
  }
}

bool marks_mid_sentence(char32_t c) {
  if (c < 0x80) {
    if (((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9')) return true;
    return c == '\'' || c == ')' || c == ',' || c == '-' || c == ';';
  }
  if (c == 0x2019 || c == 0x2013) return true;
  return (c >= 0xAA && text::is_alpha(c)) || (c >= 0xB2 && text::is_alnum(c));
}

}  // namespace

int64_t utf16_offset(std::string_view value, int64_t chars) {
  int64_t units = 0, seen = 0;
  for (char32_t c : text::to_u32(value)) {
    if (seen == chars) break;
    // A code point above U+FFFF is a surrogate pair in UTF-16: for one emoji between two letters,
    // character offset 2 gives 3 units.
    units += c > 0xFFFF ? 2 : 1;
    ++seen;
  }
  return units;
}

std::string capitalize_for_context(std::string_view input, std::string_view field_value, int64_t location,
                                   int64_t length) {
  const std::string unchanged(input);
  if (location < 0 || length < 0) return unchanged;
  std::u32string before;
  int64_t units = 0;
  for (char32_t c : text::to_u32(field_value)) {
    const int64_t w = c > 0xFFFF ? 2 : 1;
    // A location inside a surrogate pair stops before the pair, and one past the end takes the
    // whole field.
    if (units + w > location) break;
    before.push_back(c);
    units += w;
  }
  // Only the nearest character that is not a blank matters, so a short tail is enough. Newlines
  // are not stripped below, because they mark a sentence start.
  if (before.size() > 200) before.erase(0, before.size() - 200);
  while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.pop_back();
  if (before.empty()) return unchanged;
  const char32_t last = before.back();
  // A character in neither set says nothing about the sentence, and the capital then stays.
  if (marks_sentence_start(last) || !marks_mid_sentence(last)) return unchanged;

  const std::u32string t = text::to_u32(input);
  size_t e = 0;
  while (e < t.size() && (is_letter(t[e]) || t[e] == '\'' || t[e] == 0x2019)) ++e;
  // The minimum of two characters keeps "I" as it is.
  if (e < 2 || !is_letter(t[0]) || !text::is_upper(t[0])) return unchanged;
  // A second capital marks an abbreviation: "IT" would otherwise be found in the list as "it".
  for (size_t i = 1; i < e; ++i)
    if (text::is_upper(t[i])) return unchanged;
  const std::string lowered = text::to_lower_full(text::to_utf8(std::u32string_view(t).substr(0, e)));
  if (!in_list(lowered)) return unchanged;
  return lowered + text::to_utf8(std::u32string_view(t).substr(e));
}

std::string apply_smart_capitalization(std::string_view text, CaretContextProvider& provider) {
  auto context = provider.read();
  if (!context) return std::string(text);
  return capitalize_for_context(text, context->value, context->location, context->length);
}

}  // namespace tivok::smartcap
