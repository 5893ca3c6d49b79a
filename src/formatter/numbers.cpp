/*
 * Rewrites English number words as digits, then tidies percentages, digit runs and dollar amounts
 * with patterns. The word pass gathers neighbouring number words into a run, evaluates the run to
 * one or more values, and decides from their count and size whether to write a plain number, a
 * grouped one, a year or a clock time. It must come first, because the later patterns look for
 * digits. Runs it does not convert are copied through verbatim.
 */
#include "formatter/numbers.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/ascii.h"
#include "formatter/pattern.h"
#include "formatter/text.h"

namespace tivok::formatter::numbers {
namespace {

// The index of a word is its value, so the order must not change.
constexpr std::array<std::string_view, 20> kOnes = {
    "zero",   "one",    "two",      "three",    "four",    "five",    "six",       "seven",    "eight",    "nine",
    "ten",    "eleven", "twelve",   "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Index 0 stands for 20, and each further entry adds 10.
constexpr std::array<std::string_view, 8> kTens = {"twenty", "thirty",  "forty",  "fifty",
                                                    "sixty",  "seventy", "eighty", "ninety"};

std::optional<uint64_t> scale_value(std::string_view w) {
  if (w == "hundred") return 100;
  if (w == "thousand") return 1000;
  if (w == "million") return 1000000;
  if (w == "billion") return 1000000000;
  return std::nullopt;
}

const Pattern& word_re() {
  static const Pattern p("[A-Za-z]+");
  return p;
}
// Spots an ordinal right after a run, so that "twenty first" does not become "20 first".
const Pattern& ordinal_guard_re() {
  static const Pattern p(
      "(?i)^[\\s-]*(first|second|third|fourth|fifth|sixth|seventh|eighth|ninth|tenth|eleventh|twelfth|\\w+teenth|"
      "\\w+tieth|hundredth|thousandth)\\b");
  return p;
}
// Matches only at the end of the text before a run, so the time word must stand directly in front
// of the number.
const Pattern& time_words_re() {
  static const Pattern p("(?i)\\b(at|by|around|until|till|from|before|after)\\s*$");
  return p;
}
const Pattern& percent_re() {
  static const Pattern p("(\\d)\\s*(?:percent|per cent)\\b");
  return p;
}
// Needs at least four single digits with one space between them: "4 1 5 5" qualifies, "4 1 5" does
// not.
const Pattern& digit_run_re() {
  static const Pattern p("\\b\\d(?: \\d){3,}\\b");
  return p;
}
// Cents may still be a word here, because the word pass leaves a lone number below ten
// unconverted.
const Pattern& dollars_cents_re() {
  static const Pattern p(
      "(?i)\\b(\\d[\\d,]*)\\s+(?:dollars?|bucks)\\s+and\\s+(\\d{1,2}|one|two|three|four|five|six|seven|eight|nine)"
      "\\s+cents?\\b");
  return p;
}
// Serves input such as "5 million dollars", where the digits were already there and the word pass
// skips a run that begins with a scale word.
const Pattern& scaled_dollars_re() {
  static const Pattern p("(?i)\\b(\\d[\\d,]*(?:\\.\\d+)?)\\s+(thousand|million|billion)\\s+(?:dollars|bucks)\\b");
  return p;
}
const Pattern& plain_dollars_re() {
  static const Pattern p("\\b(\\d[\\d,]*(?:\\.\\d+)?)\\s+(?:dollars|bucks)\\b");
  return p;
}

// A comma goes in wherever the number of digits left is a multiple of three: 1234567 becomes
// "1,234,567".
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string pad2(uint64_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

// Exactly one space or hyphen may separate two words of a run; a comma, a line break or a double
// space ends it.
bool joins_gap(std::string_view text, size_t from, size_t to) {
  return to == from + 1 && (text[from] == ' ' || text[from] == '-');
}

// The numbers a run of words says, or nullopt on overflow.
std::optional<std::vector<uint64_t>> run_values(const std::vector<std::string>& words) {
  std::vector<uint64_t> out;
  // t is the open group, a the sum of closed thousands and larger groups, p the last small value,
  // and u says whether the previous word was a small value. For "two hundred thousand five", t
  // goes 2, 200, then a becomes 200000 and t ends at 5, giving 200005.
  uint64_t t = 0, a = 0, p = 0;
  bool u = false;
  for (const auto& w : words) {
    std::optional<uint64_t> v = ones_value(w);
    if (!v) v = tens_value(w);
    if (v) {
      // Two small values join only as round tens plus a unit. "twenty five" gives 25, while
      // "nineteen ninety five" splits into 19 and 95.
      if (u && (p <= 19 || *v >= 10 || p % 10 != 0)) {
        out.push_back(a + t);
        a = t = 0;
      }
      t += *v;
      u = true;
      p = *v;
      continue;
    }
    // The caller puts only number words into a run, so a word that is neither ones nor tens must
    // have a scale value.
    uint64_t scale = *scale_value(w);
    uint64_t base = t > 1 ? t : 1, product = 0;
    if (__builtin_mul_overflow(base, scale, &product)) return std::nullopt;
    // A hundred stays in the open group so that a following "thousand" can still multiply it.
    if (scale == 100) {
      t = product;
    } else {
      if (__builtin_add_overflow(a, product, &a)) return std::nullopt;
      t = 0;
    }
    u = false;
  }
  out.push_back(a + t);
  return out;
}

std::string trim_start_lower(std::string_view s) {
  size_t b = 0;
  std::u32string u = text::to_u32(s);
  while (b < u.size() && text::is_whitespace(u[b])) ++b;
  return fw::ascii_lower(text::to_utf8(std::u32string_view(u).substr(b)));
}

std::string number_words(std::string_view input) {
  struct Word {
    size_t begin, end;
    std::string lower;
  };
  std::vector<Word> words;
  for (const Captures& m : word_re().find_all(input)) words.push_back({m.begin(), m.end(), fw::ascii_lower(m.whole())});
  const size_t n = words.size();
  std::string out;
  size_t copy = 0, i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && !is_number_word(words[j].lower)) ++j;
    if (j >= n) break;
    std::vector<std::string> run = {words[j].lower};
    bool has_scale = scale_value(words[j].lower).has_value();
    size_t last = j, k = j + 1, next = n;
    while (k < n) {
      if (!joins_gap(input, words[last].end, words[k].begin)) {
        next = k + 1;
        break;
      }
      const std::string& w = words[k].lower;
      if (is_number_word(w)) {
        run.push_back(w);
        has_scale = has_scale || scale_value(w).has_value();
        last = k++;
        continue;
      }
      // "and" continues a run only after a scale word: "one hundred and five" is one run, "five
      // and six" is not.
      if (w == "and" && has_scale && k + 1 < n && is_number_word(words[k + 1].lower)) {
        if (joins_gap(input, words[k].end, words[k + 1].begin)) {
          run.push_back(words[k + 1].lower);
          has_scale = has_scale || scale_value(words[k + 1].lower).has_value();
          last = k + 1;
          k += 2;
          continue;
        }
        next = k + 2;
        break;
      }
      next = k + 1;
      break;
    }
    i = next;
    const size_t run_begin = words[j].begin, run_end = words[last].end;
    // A run that starts with a scale word, as in "hundred people", has no count before it and
    // stays in words.
    if (ordinal_guard_re().find_at(input, run_end) || scale_value(run.front())) continue;
    auto values = run_values(run);
    if (!values) continue;
    std::optional<std::string> replacement;
    const bool has_hundred = std::find(run.begin(), run.end(), "hundred") != run.end();
    const bool after_time_word = time_words_re().matches(input.substr(0, run_begin));
    if (values->size() == 1) {
      uint64_t v = values->front();
      // A lone number up to nine stays a word unless "percent" follows, so "five percent" can
      // later become "5%".
      bool lone_small = run.size() == 1 && v <= 9 && trim_start_lower(input.substr(run_end)).rfind("percent", 0) != 0;
      if (!lone_small) {
        // 1100 to 2099 without "hundred" is written like a year: "two thousand twenty four" gives
        // 2024, but "fifteen hundred" gives 1,500.
        if (v <= 999 || (v >= 1100 && v <= 2099 && !has_hundred)) replacement = std::to_string(v);
        else replacement = grouped(v);
      }
    } else if (values->size() == 2) {
      uint64_t x = (*values)[0], y = (*values)[1];
      // Two values can be a year or a time: "nineteen ninety five" gives 1995, "ten thirty" gives
      // 1030 and "at ten thirty" gives 10:30. A first value below ten needs the time word, so
      // "five thirty" alone stays in words.
      if (x >= 10 && x <= 99 && y < 100) {
        if (x > 12 || y > 59) replacement = std::to_string(x) + pad2(y);
        else replacement = std::to_string(x) + (after_time_word ? ":" : "") + pad2(y);
      } else if (x >= 1 && x <= 12 && y <= 59 && after_time_word) {
        replacement = std::to_string(x) + ":" + pad2(y);
      }
    }
    // Since copy is not advanced, the skipped words go out with the next append.
    if (!replacement) continue;
    out.append(input.substr(copy, run_begin - copy));
    out += *replacement;
    copy = run_end;
  }
  out.append(input.substr(copy));
  return out;
}

}  // namespace

std::optional<uint64_t> ones_value(std::string_view word) {
  for (size_t i = 0; i < kOnes.size(); ++i)
    if (kOnes[i] == word) return i;
  return std::nullopt;
}

std::optional<uint64_t> tens_value(std::string_view word) {
  for (size_t i = 0; i < kTens.size(); ++i)
    if (kTens[i] == word) return 20 + 10 * i;
  return std::nullopt;
}

bool is_number_word(std::string_view word) {
  return ones_value(word) || tens_value(word) || scale_value(word);
}

std::string convert_english(std::string_view input) {
  std::string t = number_words(input);
  t = percent_re().replace_all(t, "$1%");
  t = digit_run_re().replace_all(t, [](const Captures& m) {
    std::string s;
    for (char c : m.whole())
      if (c != ' ') s.push_back(c);
    return s;
  });
  // Must run before the plain dollar pattern, which would turn "20 dollars and five cents" into
  // "$20 and five cents". Here it becomes "$20.05", with the cents padded to two digits.
  t = dollars_cents_re().replace_all(t, [](const Captures& m) {
    std::string cents(m.group(2));
    if (auto v = ones_value(text::to_lower_full(cents))) cents = std::to_string(*v);
    if (cents.size() < 2) cents.insert(0, "0");
    return "$" + std::string(m.group(1)) + "." + cents;
  });
  // In the replacement, "$$" is a literal dollar sign and "$1" the first group.
  t = scaled_dollars_re().replace_all(t, "$$$1 $2");
  return plain_dollars_re().replace_all(t, "$$$1");
}

// Groups of two are counted from the right end of the head: 100000 splits into "100" and "000" and
// gives "1,00,000".
std::string group_indian(uint64_t value) {
  const std::string digits = std::to_string(value);
  if (digits.size() <= 3) return digits;
  std::string head = digits.substr(0, digits.size() - 3);
  std::string out;
  for (size_t i = 0; i < head.size(); ++i) {
    if (i > 0 && (head.size() - i) % 2 == 0) out.push_back(',');
    out.push_back(head[i]);
  }
  return out + "," + digits.substr(digits.size() - 3);
}

}  // namespace tivok::formatter::numbers
