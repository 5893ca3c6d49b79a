#pragma once
// Word-level text helpers shared by the transcript clean-up and the formatter: filler patterns,
// capitals after a removed word, keys of custom words, punctuation around a token.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tivok::text {

// A compiled PCRE2 pattern (UTF mode).
class Regex {
 public:
  static std::optional<Regex> compile(const std::string& pattern);
  struct Match {
    size_t begin = 0, end = 0;
  };
  // Every non-overlapping match, left to right.
  std::vector<Match> find_all(std::string_view subject) const;
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Code;
  std::shared_ptr<Code> code_;
};

// The pattern text for one filler word: the whole word, any case, with one following "," or ".".
std::string filler_pattern(std::string_view word);
// Appends the compiled filler pattern of a built-in word; a pattern that fails to compile aborts.
void build_filler_regex(std::string_view word, std::vector<Regex>& patterns);
// One pattern per user word; words whose pattern does not compile are skipped.
std::vector<Regex> build_custom_filler_regex(const std::vector<std::string>& words);

// Appends `piece` to `out`; while `capital_pending` is set, the first letter or digit is
// upper-cased (full mapping) and the flag cleared.
void push_word_with_pending_capital(std::string& out, std::string_view piece, bool& capital_pending);

// (key, index of the word) for every usable key of the words, in order.
std::vector<std::pair<std::string, size_t>> custom_word_keys(const std::vector<std::string>& words);

// The leading and trailing runs of characters that are neither letters nor digits.
std::pair<std::string, std::string> split_outer_punctuation(std::string_view token);

// Letters and digits only, each lower-cased (full mapping): "Chat-GPT 4" gives "chatgpt4".
std::string normalize_for_match(std::string_view text);

// Levenshtein distance over the elements of two sequences (bytes, or characters of a u32string).
template <class S>
size_t levenshtein(const S& a, const S& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min(std::min(prev[j] + 1, cur[j - 1] + 1), sub);
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Unicode helpers over UTF-8.
std::vector<std::u32string_view> split_whitespace(std::u32string_view text);
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
bool is_alnum(char32_t c);
bool is_alpha(char32_t c);
bool is_upper(char32_t c);
bool is_whitespace(char32_t c);
std::string to_lower_full(std::string_view utf8);
std::string to_upper_full(std::string_view utf8);
char32_t to_upper_simple(char32_t c);

}  // namespace tivok::text

namespace tivok::formatter {

// The part of a language code before the first "_" or "-".
std::string primary_language_subtag(std::string_view code);

}  // namespace tivok::formatter
