/*
 * Cleans the user's snippets, replacements and language codes before they are used, and answers
 * two small questions about languages and key bindings. The normalizers build a new list in the
 * input's order and drop bad rows silently, so callers get no error to handle. Text is measured as
 * UTF-32, so limits count code points and a cut never splits a UTF-8 sequence.
 */
#include "tivok/dictionary.h"

#include <algorithm>

#include "base/ascii.h"
#include "formatter/text.h"
#include "formatter/output_language.h"

namespace tivok {
namespace {

std::u32string trim(std::u32string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && text::is_whitespace(s[b])) ++b;
  while (e > b && text::is_whitespace(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

std::string cut(std::u32string_view s, size_t max_chars) { return text::to_utf8(s.substr(0, max_chars)); }

// A space is written only when a later visible character arrives, so both ends come out trimmed: "
// a \t b " gives "a b".
std::u32string collapse_whitespace(std::u32string_view s) {
  std::u32string out;
  bool in_space = false;
  for (char32_t c : s) {
    if (text::is_whitespace(c)) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out += U' ';
    in_space = false;
    out += c;
  }
  return out;
}

}  // namespace

std::vector<Snippet> normalize_snippets(const std::vector<Snippet>& snippets) {
  std::vector<Snippet> kept;
  for (const Snippet& s : snippets) {
    if (kept.size() == 200) break;
    // Trimming comes before the cut, so leading blanks do not use up the 60 characters. The text
    // keeps its white space, which may be meant.
    Snippet n{cut(trim(text::to_u32(s.trigger)), 60), cut(text::to_u32(s.text), 4000)};
    if (n.trigger.empty() || n.text.empty()) continue;
    kept.push_back(std::move(n));
  }
  return kept;
}

std::vector<Replacement> normalize_replacements(const std::vector<Replacement>& replacements) {
  std::vector<Replacement> kept;
  std::vector<std::string> keys;
  for (const Replacement& r : replacements) {
    Replacement n{cut(collapse_whitespace(text::to_u32(r.from)), 60), cut(trim(text::to_u32(r.to)), 120)};
    // This comparison is case-sensitive, so a row that only changes capitals, "ios" to "iOS",
    // stays.
    if (n.from.empty() || n.to.empty() || n.from == n.to) continue;
    // The key is made from the cut form, so two long entries that differ only after character 60
    // count as duplicates.
    std::string key = text::to_lower_full(n.from);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    kept.push_back(std::move(n));
  }
  if (kept.size() > 500) kept.resize(500);
  return kept;
}

std::vector<std::string> normalize_my_languages(const std::vector<std::string>& codes) {
  std::vector<std::string> kept;
  for (const std::string& raw : codes) {
    std::string code = text::to_lower_full(text::to_utf8(trim(text::to_u32(raw))));
    if (code.size() < 2 || code.size() > 3) continue;
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; })) continue;
    if (std::find(kept.begin(), kept.end(), code) != kept.end()) continue;
    kept.push_back(std::move(code));
  }
  if (kept.size() > 3) kept.resize(3);
  return kept;
}

bool is_output_language(std::string_view code) { return code.empty() || language_name_for_code(code).has_value(); }

bool bindings_use_fn(const std::vector<std::string>& current_bindings) {
  for (const std::string& binding : current_bindings) {
    std::string lower = text::to_lower_full(binding);
    size_t start = 0;
    for (;;) {
      const size_t plus = lower.find('+', start);
      // Whole parts are compared, so "ctrl + fn" matches and "fn1" does not. When no plus is left,
      // plus - start is still larger than the rest and substr stops at the end.
      if (fw::trim_ascii_space(std::string_view(lower).substr(start, plus - start)) == "fn") return true;
      if (plus == std::string::npos) break;
      start = plus + 1;
    }
  }
  return false;
}

}  // namespace tivok
