/*
 * Turns Hindi numbers into digits in two passes, each of which splits the text into byte spans
 * between white space and copies the stretches between replaced spans unchanged. The first pass
 * reads runs of number words; the second joins a round number with a smaller one that follows it.
 * Their order matters: "2000 पच्चीस" becomes "2000 25" in the first pass and "2025" in the second.
 * Sums and products saturate instead of wrapping, so an oversized number cannot turn into a small,
 * plausible one.
 */
#include "formatter/hindi_numbers.h"

#include <limits>
#include <unordered_map>
#include <vector>

#include "formatter/numbers.h"
#include "formatter/strings.h"
#include "formatter/text.h"

namespace tivok::formatter::hindi_numbers {
namespace {

// Spellings of 0 to 99, by value.
const char* const kNumberWords[100] = {
    "शून्य ज़ीरो जीरो", "एक", "दो", "तीन", "चार", "पाँच पांच", "छह छः छे", "सात", "आठ", "नौ",
    "दस", "ग्यारह", "बारह", "तेरह", "चौदह", "पंद्रह पन्द्रह", "सोलह", "सत्रह", "अठारह", "उन्नीस",
    "बीस", "इक्कीस", "बाईस बाइस", "तेईस तेइस", "चौबीस", "पच्चीस", "छब्बीस", "सत्ताईस सताईस",
    "अट्ठाईस अट्ठाइस अठाईस", "उनतीस उन्तीस",
    "तीस", "इकतीस इकत्तीस", "बत्तीस", "तैंतीस तेंतीस", "चौंतीस चौतीस", "पैंतीस पेंतीस", "छत्तीस",
    "सैंतीस सैंतिस", "अड़तीस अड़तिस", "उनतालीस उन्तालीस",
    "चालीस", "इकतालीस", "बयालीस बियालीस", "तैंतालीस तिरतालीस तितालीस", "चौवालीस चवालीस चौंवालीस",
    "पैंतालीस", "छियालीस", "सैंतालीस", "अड़तालीस", "उनचास उन्चास",
    "पचास", "इक्यावन", "बावन", "तिरपन तिरेपन", "चौवन चौअन", "पचपन", "छप्पन", "सत्तावन",
    "अट्ठावन अठावन", "उनसठ उन्सठ",
    "साठ", "इकसठ", "बासठ", "तिरसठ", "चौंसठ चौसठ", "पैंसठ पैसठ", "छियासठ", "सड़सठ सरसठ", "अड़सठ अरसठ",
    "उनहत्तर उन्हत्तर",
    "सत्तर", "इकहत्तर", "बहत्तर", "तिहत्तर", "चौहत्तर", "पचहत्तर", "छिहत्तर", "सतहत्तर सतत्तर",
    "अठहत्तर अठत्तर", "उनासी उन्यासी",
    "अस्सी", "इक्यासी", "बयासी", "तिरासी", "चौरासी", "पचासी", "छियासी", "सत्तासी", "अट्ठासी अठासी",
    "नवासी",
    "नब्बे", "इक्यानवे", "बानवे बानबे", "तिरानवे", "चौरानवे", "पचानवे", "छियानवे", "सत्तानवे",
    "अट्ठानवे अठानवे", "निन्यानवे निन्यानबे",
};

// Splits each table entry at its spaces, so all spellings of a value share its index, and a
// missing or extra entry would shift every value after it. The map is allocated once and not
// destroyed, so it stays usable while other statics are torn down at exit.
const std::unordered_map<std::string, uint64_t>& number_words() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string, uint64_t>();
    for (uint64_t v = 0; v < 100; ++v) {
      std::string_view all = kNumberWords[v];
      size_t b = 0;
      while (b <= all.size()) {
        size_t e = all.find(' ', b);
        if (e == std::string_view::npos) e = all.size();
        m->emplace(std::string(all.substr(b, e - b)), v);
        b = e + 1;
      }
    }
    return m;
  }();
  return *map;
}

// Plain adds to the group being read, Hundred multiplies that group, and Multiplier closes it and
// moves it into the total.
enum class TokenKind { Plain, Hundred, Multiplier };
struct Token {
  TokenKind kind;
  uint64_t value;
};

// Compares whole spellings, so it expects a bare word from core_of: "सौ," with its comma would
// match nothing.
std::optional<Token> classify(std::string_view core) {
  if (core == "सौ") return Token{TokenKind::Hundred, 100};
  if (core == "हज़ार" || core == "हजार") return Token{TokenKind::Multiplier, 1000};
  if (core == "लाख") return Token{TokenKind::Multiplier, 100000};
  if (core == "करोड़" || core == "करोड") return Token{TokenKind::Multiplier, 10000000};
  const auto& words = number_words();
  auto it = words.find(std::string(core));
  if (it == words.end()) return std::nullopt;
  return Token{TokenKind::Plain, it->second};
}

// Words that must not bridge two numbers in join_round_numbers_pass: "2000 और 25" stays as it is.
constexpr std::string_view kFunctionWords[] = {"और", "या", "का", "के", "की", "से", "में", "को", "है",
                                               "हैं", "ने", "पर", "भी", "तक", "तो", "ही", "वो", "ये",
                                               "यह", "वह", "कि", "जो", "था", "थे", "थी", "हो", "रहा"};

bool is_function_word(std::string_view w) {
  for (auto f : kFunctionWords)
    if (f == w) return true;
  return false;
}

// The virama U+094D is a combining sign and not alphabetic in Unicode, yet it belongs to the word
// it ends. The nukta U+093C counts on request: the number lookup needs a final nukta kept, because
// it compares exact spellings.
bool is_letter(char32_t c, bool nukta_counts) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c == 0x094D || (nukta_counts && c == 0x093C)) return true;
  return c > 0xA9 && text::is_alpha(c);
}

// Trims non-letters from both ends and leaves the inside alone, so a word made of digits or marks
// gives an empty view. The result points into word and lives no longer than its text.
std::string_view core_of(std::string_view word, bool nukta_counts) {
  size_t b = 0, e = word.size();
  while (b < e) {
    size_t len = 0;
    if (is_letter(strings::decode_at(word, b, &len), nukta_counts)) break;
    b += len;
  }
  while (e > b) {
    size_t p = strings::previous_start(word, e), len = 0;
    if (is_letter(strings::decode_at(word, p, &len), nukta_counts)) break;
    e = p;
  }
  return word.substr(b, e - b);
}

constexpr std::string_view kDanda = "\u0964";

// The length of the word's final run of ",", ".", "!", "?" and "।".
size_t trailing_marks_length(std::string_view word) {
  // The danda takes three bytes in UTF-8 and is compared as a suffix, while the other marks are
  // single bytes. For "सौ।," the result is 4.
  size_t e = word.size();
  for (;;) {
    if (e > 0 && std::string_view(",.!?").find(word[e - 1]) != std::string_view::npos) {
      --e;
    } else if (e >= kDanda.size() && word.substr(e - kDanda.size(), kDanda.size()) == kDanda) {
      e -= kDanda.size();
    } else {
      break;
    }
  }
  return word.size() - e;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // The division detects overflow before it happens, and the test for zero keeps that division
  // valid.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// 99999 is written without separators; 100000 is the first value to be grouped.
std::string write_value(uint64_t v) { return v < 100000 ? std::to_string(v) : numbers::group_indian(v); }

struct Span {
  size_t begin, end;
};

std::vector<Span> words_of(std::string_view text) {
  std::vector<Span> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    if (text::is_whitespace(strings::decode_at(text, i, &len))) {
      i += len;
      continue;
    }
    size_t b = i;
    while (i < text.size() && !text::is_whitespace(strings::decode_at(text, i, &len))) i += len;
    out.push_back({b, i});
  }
  return out;
}

// Runs of number words become digits. Two plain numbers in a row are two numbers: a run adds up
// only through the hundred and the multipliers.
std::string number_words_pass(std::string_view text) {
  const std::vector<Span> words = words_of(text);
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < words.size()) {
    std::vector<Token> run;
    size_t last = i;
    for (size_t k = i; k < words.size(); ++k) {
      std::string_view word = text.substr(words[k].begin, words[k].end - words[k].begin);
      auto token = classify(core_of(word, true));
      if (!token) break;
      // A second plain word begins a number of its own, so "बीस तीस" gives "20 30" and not 50.
      if (token->kind == TokenKind::Plain && !run.empty() && run.back().kind == TokenKind::Plain) break;
      run.push_back(*token);
      last = k;
      // Punctuation closes the number. Since it also ends the run, just the last word can carry
      // marks that have to be put back.
      if (trailing_marks_length(word) > 0) break;
    }
    // s holds the closed groups and c the open one. For "दो लाख पाँच सौ", c is 2, the multiplier
    // moves 200000 into s and clears c, then 5 becomes 500, and the value is 200500.
    uint64_t s = 0, c = 0;
    bool all_plain = true;
    for (const Token& t : run) {
      switch (t.kind) {
        case TokenKind::Plain:
          c = saturating_add(c, t.value);
          break;
        case TokenKind::Hundred:
          // Raising c to at least 1 lets a bare "सौ" mean 100; the product would otherwise be 0.
          // The multipliers do the same.
          c = saturating_mul(std::max<uint64_t>(c, 1), 100);
          all_plain = false;
          break;
        case TokenKind::Multiplier:
          s = saturating_add(s, saturating_mul(t.value, std::max<uint64_t>(c, 1)));
          c = 0;
          all_plain = false;
          break;
      }
    }
    const uint64_t value = saturating_add(s, c);
    // Values above 99999999999 stay in words, and so do lone plain words up to 10, as "एक" is also
    // the everyday word for "a". A run without a hundred or multiplier is one word long: "दस"
    // stays, "ग्यारह" becomes 11.
    if (run.empty() || value > 99999999999ULL || (all_plain && value <= 10)) {
      ++i;
      continue;
    }
    std::string_view last_word = text.substr(words[last].begin, words[last].end - words[last].begin);
    out.append(text.substr(copied, words[i].begin - copied));
    out += write_value(value);
    out.append(last_word.substr(last_word.size() - trailing_marks_length(last_word)));
    copied = words[last].end;
    i = last + 1;
  }
  out.append(text.substr(copied));
  return out;
}

bool has_ascii_digit(std::string_view s) {
  for (char c : s)
    if (c >= '0' && c <= '9') return true;
  return false;
}

std::string join_round_numbers_pass(std::string_view text) {
  const std::vector<Span> words = words_of(text);
  auto word_at = [&](size_t k) { return text.substr(words[k].begin, words[k].end - words[k].begin); };
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < words.size()) {
    auto n = parse_digits(word_at(i));
    // The lower limit also rules out zero, on which the loop that counts final zeros would never
    // end.
    if (!n || n->first < 1000 || n->first % 100 != 0) {
      ++i;
      continue;
    }
    size_t zeros = 0;
    for (uint64_t v = n->first; v % 10 == 0; v /= 10) ++zeros;
    std::optional<std::pair<uint64_t, std::string>> m;
    size_t m_index = 0;
    if (i + 1 < words.size() && (m = parse_digits(word_at(i + 1)))) {
      m_index = i + 1;
    } else if (i + 2 < words.size()) {
      std::string_view core = core_of(word_at(i + 1), false);
      // Counted in code points, because a Devanagari character takes three bytes. A short word
      // that passes this test lies inside the replaced span, so it does not appear in the output.
      const size_t chars = text::to_u32(core).size();
      if (!core.empty() && chars <= 4 && !has_ascii_digit(core) && !is_function_word(core) &&
          (m = parse_digits(word_at(i + 2))))
        m_index = i + 2;
    }
    if (!m || m_index == 0) {
      ++i;
      continue;
    }
    std::string_view m_word = word_at(m_index);
    std::string_view m_digits = m_word.substr(0, m_word.size() - m->second.size());
    // The second number has to fit into the zeros of the first: 2000 has three, so 25 gives 2025,
    // while 1200 has two and leaves 345 alone. A comma shows a number already grouped on its own.
    if (m->first == 0 || m_digits.find(',') != std::string_view::npos || m_digits.size() > zeros) {
      ++i;
      continue;
    }
    out.append(text.substr(copied, words[i].begin - copied));
    out += write_value(saturating_add(n->first, m->first));
    out += m->second;
    copied = words[m_index].end;
    i = m_index + 1;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

// Commas between digits are skipped wherever they stand, so "1,00,000" and "100,000" both give
// 100000. A leading or doubled comma, or a character other than a digit, makes the word no number;
// one leading "+" is dropped.
std::optional<std::pair<uint64_t, std::string>> parse_digits(std::string_view word) {
  const size_t marks = trailing_marks_length(word);
  std::string_view rest = word.substr(0, word.size() - marks);
  if (rest.starts_with(",") || rest.find(",,") != std::string_view::npos) return std::nullopt;
  if (rest.starts_with("+")) rest.remove_prefix(1);
  uint64_t value = 0;
  size_t digits = 0;
  for (char c : rest) {
    if (c == ',') continue;
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, so a value beyond 64 bits is refused instead of wrapping.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
    ++digits;
  }
  // Reached without digits by an empty word, a word of marks alone or a lone "+".
  if (digits == 0) return std::nullopt;
  return std::make_pair(value, std::string(word.substr(word.size() - marks)));
}

std::string convert(std::string_view text) { return join_round_numbers_pass(number_words_pass(text)); }

}  // namespace tivok::formatter::hindi_numbers
