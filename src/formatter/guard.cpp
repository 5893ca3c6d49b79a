/*
 * Decides whether a model's rewrite may stand in for the rules text by collecting a note for each
 * difference that hints at changed meaning. check_rewrite runs its tests in sequence on the
 * trimmed rewrite, and a single note is enough to turn the verdict down; an empty rewrite ends the
 * run early. The tests rest on patterns built once on first use, on the negation and number
 * helpers here, and on numwords for grouped and spelled-out numbers. Retraction phrases in the
 * rules text loosen several tests, because a speaker who takes words back expects them to vanish.
 * word_list plays no part in the verdict.
 */
#include "formatter/guard.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "formatter/numwords.h"
#include "formatter/pattern.h"
#include "formatter/strings.h"
#include "formatter/text.h"

namespace tivok::formatter::guard {
namespace {

const Pattern& answer_opener_re() {
  static const Pattern p(
      "(?i)^(sure|certainly|of course|here('| i)s|here are|as an ai|i can't|i cannot|i'm sorry|claro|bien sûr|"
      "voici|natürlich|gerne|hier ist)\\b");
  return p;
}
// These phrases excuse lost content in check_rewrite: each match offsets one missing negation, and
// a single match turns off the dropped-number test and lowers the length floor. Some contain a
// negation word themselves: "no wait" adds one to the English negation count and one to the
// retractions, so a rewrite without it still passes.
const Pattern& retraction_re() {
  static const Pattern p(
      "(?i)\\b(no wait|no,? sorry|no,? actually|scratch that|i mean|nein,? ich meine|nein,? warte|nein,? sorry|"
      "non,? plutôt|non,? pardon|non,? je veux dire|no,? mejor dicho|no,? perdón|no,? quiero decir|no,? espera|"
      "actually no|make that|delete that|forget that|vergiss das|streich das|quatsch|korrektur|laisse tomber|"
      "oublie ça|olvídalo|olvidalo|no,? digo|no,? aspetta|anzi|volevo dire|cioè no|scusa,? no|lascia perdere|"
      "nee,? wacht|nee,? ik bedoel|laat maar|vergeet dat|não,? espera|quer dizer|na verdade não|esquece isso|"
      "esquece|nie,? czekaj|to znaczy|zapomnij o tym|raczej nie)\\b|,\\s*sorry,");
  return p;
}
// check_rewrite strips these before it compares numbers, so "1. Milk" and "2. Eggs" on lines of
// their own do not read as an invented 1 and 2.
const Pattern& list_marker_re() {
  static const Pattern p("(?m)^\\s*\\d+[.)]\\s+");
  return p;
}
const Pattern& ordinal_word_re() {
  static const Pattern p(
      "(?i)\\b(first|second|third|fourth|fifth|erstens|zweitens|drittens|premièrement|deuxièmement|primero|"
      "segundo|tercero)\\b");
  return p;
}
const Pattern& digit_number_re() {
  static const Pattern p("\\d+(?:[.,]\\d+)?");
  return p;
}
const Pattern& letter_run_re() {
  static const Pattern p("\\p{L}+");
  return p;
}
// Matches signs and spoken names alike: "five dollars" in the rules text is one mention and so
// permits one sign in the rewrite.
const Pattern& currency_mention_re() {
  static const Pattern p("(?i)[$€£]|\\b(dollars?|bucks|euros?|pounds?|dólares|dolares|libras)\\b");
  return p;
}
const Pattern& currency_symbol_re() {
  static const Pattern p("[$€£]");
  return p;
}
const Pattern& magnitude_re() {
  static const Pattern p(
      "(?i)\\d\\s*(thousand|million|millions|billion|tausend|millionen|milliarde|milliarden|mille|milliard|"
      "milliards|mil|millón|millon|millones)\\b");
  return p;
}
const Pattern& long_word_re() {
  static const Pattern p("\\p{L}{4,}");
  return p;
}

// A language without its own row, Hindi for instance, gets the English list. The lookup compares
// lower-cased runs of letters, so entries must be lower-case and free of apostrophes.
const std::vector<std::string_view>& negation_words(std::string_view language) {
  static const std::map<std::string_view, std::vector<std::string_view>> table = {
      {"de", {"nicht", "kein", "keine", "keinen", "keinem", "keiner", "nie", "niemals", "nichts", "niemand", "ohne"}},
      {"fr", {"ne", "pas", "jamais", "rien", "personne", "aucun", "aucune", "sans", "non"}},
      {"es", {"no", "nunca", "jamás", "nada", "nadie", "ningún", "ninguno", "ninguna", "sin", "tampoco"}},
      {"it", {"non", "mai", "niente", "nulla", "nessuno", "nessuna", "senza", "né", "neanche"}},
      {"nl", {"niet", "geen", "nooit", "niets", "niemand", "zonder", "nergens", "noch"}},
      {"pt", {"não", "nao", "nunca", "nada", "ninguém", "ninguem", "nenhum", "nenhuma", "sem", "jamais"}},
      {"pl", {"nie", "nigdy", "nic", "nikt", "bez", "żaden", "żadna", "żadne", "ani"}},
  };
  static const std::vector<std::string_view> other = {"not",     "never", "no",      "nobody",  "nothing",
                                                      "none",    "neither", "nor",   "without", "cannot"};
  auto it = table.find(language);
  return it == table.end() ? other : it->second;
}

// Counts matches that do not overlap. The needle must not be empty, because the search advances by
// its length.
size_t count_substring(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

std::string trim(std::string_view s) {
  return std::string(strings::trim(s));
}

std::string join(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += sep;
    out += pieces[i];
  }
  return out;
}

std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

size_t count_negations(std::string_view input, std::string_view language) {
  std::string lower = text::to_lower_full(input);
  const auto& words = negation_words(language);
  size_t n = 0;
  for (const Captures& m : letter_run_re().find_all(lower))
    if (std::find(words.begin(), words.end(), m.whole()) != words.end()) ++n;
  // An apostrophe splits a run of letters, so "n'ai" arrives as "n" and "ai" and matches nothing
  // in the list; the elided form is counted as a substring instead.
  if (language == "fr") n += count_substring(lower, "n'");
  static const std::vector<std::string_view> own = {"de", "fr", "es", "it", "nl", "pt", "pl"};
  // "don't" splits into "don" and "t", so contractions are counted here for the languages that use
  // the English list. The codes in own must match the rows of negation_words, or a new row would
  // still have "n't" counted on top.
  if (std::find(own.begin(), own.end(), language) == own.end()) n += count_substring(lower, "n't");
  return n;
}

std::unordered_set<std::string> digit_numbers(std::string_view input) {
  std::unordered_set<std::string> out;
  for (const Captures& m : digit_number_re().find_all(input)) {
    std::string s(m.whole());
    std::replace(s.begin(), s.end(), ',', '.');
    out.insert(std::move(s));
  }
  return out;
}

std::vector<std::string> word_list(std::string_view input) {
  std::vector<std::string> out;
  // Code points make accented letters and the curly apostrophe single units. The curly form is
  // turned into the straight one, so both ways of typing "don't" give the same entry.
  std::u32string wide = text::to_u32(input);
  auto in_word = [](char32_t c) { return text::is_alnum(c) || c == U'\'' || c == U'\u2019'; };
  size_t i = 0;
  while (i < wide.size()) {
    if (!in_word(wide[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < wide.size() && in_word(wide[j])) ++j;
    std::u32string w(wide.substr(i, j - i));
    std::replace(w.begin(), w.end(), U'\u2019', U'\'');
    out.push_back(text::to_lower_full(text::to_utf8(w)));
    i = j;
  }
  return out;
}

GuardVerdict check_rewrite(std::string_view rules_text, std::string_view rewrite_in, std::string_view language) {
  GuardVerdict v;
  const std::string rewrite = trim(rewrite_in);
  if (rewrite.empty()) {
    v.notes.push_back("empty");
    v.ok = false;
    return v;
  }
  auto& notes = v.notes;

  // An opener counts against the rewrite just when the dictation did not begin with one: a
  // dictated "Sure, see you" may keep its first word.
  if (answer_opener_re().matches(rewrite) && !answer_opener_re().matches(trim(rules_text)))
    notes.push_back("answer-opener");

  const size_t retractions = retraction_re().find_all(rules_text).size();
  const size_t neg_t = count_negations(rules_text, language);
  const size_t neg_r = count_negations(rewrite, language);
  if (neg_r + retractions < neg_t) notes.push_back("negation-dropped " + std::to_string(neg_t) + "->" + std::to_string(neg_r));
  if (neg_t < neg_r) notes.push_back("negation-added " + std::to_string(neg_t) + "->" + std::to_string(neg_r));

  const std::string stripped = list_marker_re().replace_all(rewrite, "");
  std::unordered_set<std::string> known;
  const auto rules_groups = numwords::digit_groups(rules_text);
  for (const auto& group : rules_groups) {
    // For a group of the pieces 1 and 000 the set receives 1, 000 and 1000, so the rewrite may
    // write the number with or without separators.
    for (const auto& piece : group) known.insert(piece);
    known.insert(join(group, ""));
  }
  for (const auto& n : numwords::word_number_set(text::to_lower_full(rules_text), language)) known.insert(n);
  // An ordinal word lets pieces of one or two digits pass, since "first" may come back as a 1; a
  // piece such as 2024 still needs a source in the rules text.
  const bool enumerated = ordinal_word_re().matches(rules_text);
  for (const auto& group : numwords::digit_groups(stripped)) {
    for (const auto& piece : group) {
      if (known.count(piece) || (enumerated && piece.size() <= 2)) continue;
      notes.push_back("number-invented " + join(group, "."));
      // The first unknown piece reports the whole group, and stopping here keeps its other pieces
      // from repeating the note.
      break;
    }
  }

  // A retraction may rightly remove a number, so this test runs just without one. It searches the
  // stripped rewrite, where the marker of "2. Eggs" cannot pass for a dictated 2. Both sides are
  // sets, so a number said twice needs to survive once.
  if (retractions == 0) {
    const auto in_rewrite = digit_numbers(stripped);
    for (const auto& n : digit_numbers(rules_text))
      if (!in_rewrite.count(n)) notes.push_back("number-dropped " + n);
  }

  const size_t c_t = currency_mention_re().find_all(rules_text).size();
  const size_t c_r = currency_symbol_re().find_all(rewrite).size();
  if (c_t < c_r) notes.push_back("currency-duplicated " + std::to_string(c_t) + "->" + std::to_string(c_r));

  std::unordered_set<std::string> rules_group_numbers;
  for (const auto& group : rules_groups) rules_group_numbers.insert(join(group, ""));
  const auto rewrite_groups = numwords::digit_groups(rewrite);
  // After "5 million", a group in the rewrite that joins to 1000000 means the word itself was
  // written out, unless the rules text already held those digits. Words that match neither branch
  // below are the million forms and keep the starting value.
  for (const Captures& m : magnitude_re().find_all(rules_text)) {
    std::string word(m.group(1));
    std::string lower = text::to_lower_full(word);
    uint64_t value = 1000000;
    if (lower == "thousand" || lower == "tausend" || lower == "mille" || lower == "mil") value = 1000;
    else if (lower == "billion" || lower == "milliard" || lower == "milliarde" || lower == "milliards" ||
             lower == "milliarden")
      value = 1000000000;
    const std::string digits = std::to_string(value);
    bool expanded = std::any_of(rewrite_groups.begin(), rewrite_groups.end(),
                                [&](const auto& g) { return join(g, "") == digits; });
    if (expanded && !rules_group_numbers.count(digits)) notes.push_back("magnitude-expanded " + word);
  }

  std::unordered_set<std::string> known_long;
  const std::string rules_lower = text::to_lower_full(rules_text);
  for (const Captures& m : long_word_re().find_all(rules_lower)) known_long.insert(std::string(m.whole()));
  const std::string rewrite_lower = text::to_lower_full(rewrite);
  const auto rewrite_long = long_word_re().find_all(rewrite_lower);
  // Five long words or fewer are too small a sample. With six, two unknown ones give 0.33 and
  // pass, while three give 0.50 and are noted as 50%.
  if (rewrite_long.size() > 5) {
    size_t missing = 0;
    for (const Captures& m : rewrite_long)
      if (!known_long.count(std::string(m.whole()))) ++missing;
    double ratio = static_cast<double>(missing) / static_cast<double>(rewrite_long.size());
    if (ratio > 0.45) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.0f", ratio * 100.0);
      notes.push_back(std::string("novel-words ") + buf + "%");
    }
  }

  const size_t content_t = numwords::content_length(rules_text);
  // The divisor is at least 1, so a rules text without content does not cause a division by zero.
  const double r = static_cast<double>(numwords::content_length(rewrite)) /
                   static_cast<double>(std::max<size_t>(content_t, 1));
  if (r > 1.6) notes.push_back("too-long x" + fixed2(r));
  // With a content length of 100 in the rules text, a rewrite of 30 gives 0.30: too short against
  // 0.35, accepted against 0.2 after a retraction. Rules texts of 30 or less skip the lower limit,
  // as losing a single word there already moves the ratio far.
  const double floor = retractions > 0 ? 0.2 : 0.35;
  if (r < floor && content_t > 30) notes.push_back("too-short x" + fixed2(r));

  v.ok = notes.empty();
  return v;
}

}  // namespace tivok::formatter::guard
