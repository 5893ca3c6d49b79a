/*
 * Finds the small edit that turns a pasted text into what a field now shows, and judges whether
 * the new wording is worth learning. Both texts are split into words and normalised, then the
 * pasted words are slid along the field to find the stretch that agrees best at its two ends. The
 * words left between the ends are the heard and wanted spans, which must pass a similarity limit
 * and the learnability rules. A separate check tells whether a wanted word could be mistaken for
 * an everyday or number word.
 */
#include "tivok/learn/words.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "formatter/text.h"
#include "managers/transcription/transcript_cleanup.h"
#include "settings/store.h"

namespace tivok::learn {
namespace {

// Words too common to be a correction worth learning.
const std::set<std::string>& common_words() {
  // Entries are lower-case and keep their inner apostrophe, the form `normalize_word` produces;
  // any other spelling here would never match.
  static const std::set<std::string> words = {
      "the",     "and",      "for",       "are",     "but",       "not",      "you",      "all",      "any",
      "can",     "had",      "her",       "was",     "one",       "our",      "out",      "day",      "get",
      "has",     "him",      "his",       "how",     "man",       "new",      "now",      "old",      "see",
      "two",     "way",      "who",       "boy",     "did",       "its",      "let",      "put",      "say",
      "she",     "too",      "use",       "that",    "with",      "have",     "this",     "will",     "your",
      "from",    "they",     "know",      "want",    "been",      "good",     "much",     "some",     "time",
      "very",    "when",     "come",      "here",    "just",      "like",     "long",     "make",     "many",
      "over",    "such",     "take",      "than",    "them",      "well",     "were",     "what",     "there",
      "their",   "they're",  "where",     "which",   "would",     "could",    "should",   "about",    "after",
      "again",   "being",    "every",     "first",   "going",     "other",    "right",    "still",    "think",
      "those",   "three",    "under",     "while",   "write",     "wrote",    "meeting",  "message",  "because",
      "morning", "tomorrow", "yesterday", "something", "anything"};
  return words;
}

// Trims the two ends only, so punctuation inside a word stays. Text with no kept character comes
// back empty.
std::u32string strip(std::u32string_view s, bool keep_apostrophe) {
  auto kept = [&](char32_t c) { return text::is_alnum(c) || (keep_apostrophe && c == U'\''); };
  size_t b = 0, e = s.size();
  while (b < e && !kept(s[b])) ++b;
  while (e > b && !kept(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

std::vector<std::string> split_words(std::string_view text) {
  const std::u32string u = text::to_u32(text);
  std::vector<std::string> out;
  for (auto piece : text::split_whitespace(u)) out.push_back(text::to_utf8(piece));
  return out;
}

std::string join(const std::vector<std::string>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

std::string join(const std::vector<std::string>& words) { return join(words, 0, words.size()); }

size_t char_count(std::string_view s) { return text::to_u32(s).size(); }

std::string without_spaces(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// `s` and `w` are the window's start and width in field words; `pre` and `suf` count the words
// that agree at its beginning and end.
struct Window {
  size_t s = 0, w = 0, pre = 0, suf = 0;
};

// The candidate window with the most matching words, the first found on a tie.
std::optional<Window> best_window(const std::vector<std::string>& pn, const std::vector<std::string>& vn) {
  const size_t p = pn.size(), v = vn.size();
  std::optional<Window> best;
  for (size_t s = 0; s < v; ++s) {
    // Widths run from two words fewer than the paste to two more, at least one, and end with the
    // field: five pasted words try widths 3 to 7. The test on `p` keeps the unsigned subtraction
    // from wrapping.
    const size_t w_min = std::max<size_t>(p >= 2 ? p - 2 : 0, 1);
    const size_t w_max = std::min(p + 2, v - s);
    for (size_t w = w_min; w <= w_max; ++w) {
      size_t pre = 0;
      while (pre < std::min(p, w) && pn[pre] == vn[s + pre]) ++pre;
      // The whole paste stands here unchanged, so this window holds no edit.
      if (pre == p) continue;
      // The suffix may use only words the prefix left over, so no word is counted twice.
      size_t suf = 0;
      while (suf < std::min(p - pre, w - pre) && pn[p - 1 - suf] == vn[s + w - 1 - suf]) ++suf;
      const size_t u = pre + suf;
      // At least one word must agree to anchor the window, and one or two words must differ on
      // each side. A window where words were only added or only removed is refused.
      if (!(u < w && u < p && u >= 1 && w - u <= 2 && p - u <= 2)) continue;
      if (!best || u > best->pre + best->suf) best = Window{s, w, pre, suf};
    }
  }
  return best;
}

}  // namespace

std::string normalize_word(std::string_view word) {
  return text::to_lower_full(text::to_utf8(strip(text::to_u32(word), true)));
}

std::vector<std::string> normalized_words(std::string_view text) {
  std::vector<std::string> out;
  // A word of pure punctuation becomes an empty entry rather than being dropped.
  for (const auto& w : split_words(text)) out.push_back(normalize_word(w));
  return out;
}

std::string trim_to_alphanumeric(std::string_view text) { return text::to_utf8(strip(text::to_u32(text), false)); }

size_t edit_distance(std::string_view a, std::string_view b) {
  return text::levenshtein(text::to_u32(a), text::to_u32(b));
}

bool is_learnable(std::string_view wanted) {
  if (is_junk_dictionary_entry(wanted)) return false;
  const auto words = split_words(wanted);
  if (words.empty() || words.size() > 2) return false;
  const std::string joined = join(words);
  if (char_count(joined) < 3) return false;
  if (std::any_of(joined.begin(), joined.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // One uncommon word is enough to go on; a pair is refused only when both words are common.
  if (std::all_of(words.begin(), words.end(), [](const std::string& w) { return common_words().count(normalize_word(w)); }))
    return false;
  const std::u32string u = text::to_u32(joined);
  // A capital or a non-ASCII letter marks a likely name or term, which may be short. Plain
  // lower-case text needs more than six characters: "kernel" fails this test and "gherkin" passes
  // it.
  const bool marked = std::any_of(u.begin(), u.end(), [](char32_t c) {
    return text::is_upper(c) || (c >= 0x80 && text::is_alpha(c));
  });
  return marked || char_count(text::to_lower_full(joined)) > 6;
}

// Pasted "meet at coober netties today" against "meet at Kubernetes today" agrees on two words in
// front and one behind, leaving "coober netties" and "Kubernetes". Their distance is 6, within the
// 9 allowed for 14 characters.
std::optional<LearnSuggestion> find_correction(std::string_view pasted, std::string_view field) {
  const auto p_words = split_words(pasted), v_words = split_words(field);
  if (p_words.size() < 2 || v_words.empty()) return std::nullopt;
  std::vector<std::string> pn, vn;
  // One entry per word, empty ones included, so positions found in `pn` and `vn` also index the
  // original words.
  for (const auto& w : p_words) pn.push_back(normalize_word(w));
  for (const auto& w : v_words) vn.push_back(normalize_word(w));
  const auto win = best_window(pn, vn);
  if (!win) return std::nullopt;
  const std::string heard_span = join(p_words, win->pre, p_words.size() - win->suf);
  const std::string wanted_span = join(v_words, win->s + win->pre, win->s + win->w - win->suf);

  const std::string a = join(normalized_words(heard_span)), b = join(normalized_words(wanted_span));
  // Changes of case, outer punctuation or spacing alone teach nothing: "data base" to "database"
  // stops here.
  if (a == b || a.empty() || b.empty() || without_spaces(a) == without_spaces(b)) return std::nullopt;
  const size_t longest = std::max(char_count(a), char_count(b));
  // Up to 60 percent of the longer span may change, rounded up and never below 2: ten characters
  // allow 6 edits. Anything beyond that is treated as a rewrite, not a misheard word.
  const size_t allowed = std::max<size_t>(static_cast<size_t>(std::ceil(0.6 * static_cast<double>(longest))), 2);
  if (edit_distance(a, b) > allowed) return std::nullopt;
  std::string wanted = trim_to_alphanumeric(wanted_span);
  if (!is_learnable(wanted)) return std::nullopt;
  return LearnSuggestion{trim_to_alphanumeric(heard_span), std::move(wanted)};
}

}  // namespace tivok::learn

namespace tivok::watch {

// `key` must already be in `normalize_for_match` form, as only `word` is normalised here. An
// identical word is not a near miss.
bool is_near_miss(std::string_view key, std::string_view word) {
  const std::string x = text::normalize_for_match(word);
  if (key == x) return false;
  auto ascii_letters = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  };
  // Soundex is compared only when both sides are plain ASCII letters; other text is judged by edit
  // distance alone.
  if (ascii_letters(key) && ascii_letters(x) && soundex(std::string(key)) == soundex(x)) return true;
  return learn::edit_distance(key, x) <= 1;
}

bool near_common_word(std::string_view wanted) {
  const std::string key = text::normalize_for_match(wanted);
  // An empty key would count as one edit away from any one-letter word.
  if (key.empty()) return false;
  for (const auto* list : {&everyday_words(), &number_words()})
    for (const auto& x : *list)
      if (is_near_miss(key, x)) return true;
  return false;
}

}  // namespace tivok::watch
