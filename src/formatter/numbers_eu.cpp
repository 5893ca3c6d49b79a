/*
 * Converts Italian, Dutch, Portuguese and Polish number words to digits, driven by one word table
 * per language. The text is cut into words, and from each start the longest span that reads as a
 * number is sought. A span becomes tokens, by splitting run-together words for Italian and Dutch
 * or by table lookup for the other two, and a small grammar checks the token order and computes
 * the value. Small numbers and a few fixed phrases stay in words, and a last pass joins digits
 * with a following percent phrase.
 */
#include "formatter/numbers_eu.h"

#include <algorithm>
#include <array>

#include "formatter/pattern.h"
#include "formatter/text.h"

namespace tivok::formatter::numbers_eu {
namespace {

using K = EuNumberKind;

// "vent", "trent" and the like are stems that lose their vowel before "uno" and "otto", and "cent"
// is the same before "otto" and "ottanta". They are accepted only in those positions when a word
// is split.
const std::vector<EuWord> kItalian = {
    {"uno", K::Unit, 1}, {"un", K::Unit, 1}, {"due", K::Unit, 2}, {"tre", K::Unit, 3}, {"tré", K::Unit, 3},
    {"quattro", K::Unit, 4}, {"cinque", K::Unit, 5}, {"sei", K::Unit, 6}, {"sette", K::Unit, 7},
    {"otto", K::Unit, 8}, {"nove", K::Unit, 9},
    {"dieci", K::Teen, 10}, {"undici", K::Teen, 11}, {"dodici", K::Teen, 12}, {"tredici", K::Teen, 13},
    {"quattordici", K::Teen, 14}, {"quindici", K::Teen, 15}, {"sedici", K::Teen, 16},
    {"diciassette", K::Teen, 17}, {"diciotto", K::Teen, 18}, {"diciannove", K::Teen, 19},
    {"venti", K::Tens, 20}, {"trenta", K::Tens, 30}, {"quaranta", K::Tens, 40}, {"cinquanta", K::Tens, 50},
    {"sessanta", K::Tens, 60}, {"settanta", K::Tens, 70}, {"ottanta", K::Tens, 80}, {"novanta", K::Tens, 90},
    {"vent", K::Tens, 20}, {"trent", K::Tens, 30}, {"quarant", K::Tens, 40}, {"cinquant", K::Tens, 50},
    {"sessant", K::Tens, 60}, {"settant", K::Tens, 70}, {"ottant", K::Tens, 80}, {"novant", K::Tens, 90},
    {"cento", K::HundredMultiplier, 100}, {"cent", K::HundredMultiplier, 100},
    {"mille", K::Thousand, 1000}, {"mila", K::Thousand, 1000},
    {"milione", K::Million, 1000000}, {"milioni", K::Million, 1000000},
};

// "en" and "ën" join a unit to the tens that follow it, as in "vijfentwintig" and "tweeëntwintig".
// They carry no value of their own.
const std::vector<EuWord> kDutch = {
    {"een", K::Unit, 1}, {"één", K::Unit, 1}, {"twee", K::Unit, 2}, {"drie", K::Unit, 3}, {"vier", K::Unit, 4},
    {"vijf", K::Unit, 5}, {"zes", K::Unit, 6}, {"zeven", K::Unit, 7}, {"acht", K::Unit, 8},
    {"negen", K::Unit, 9},
    {"tien", K::Teen, 10}, {"elf", K::Teen, 11}, {"twaalf", K::Teen, 12}, {"dertien", K::Teen, 13},
    {"veertien", K::Teen, 14}, {"vijftien", K::Teen, 15}, {"zestien", K::Teen, 16},
    {"zeventien", K::Teen, 17}, {"achttien", K::Teen, 18}, {"negentien", K::Teen, 19},
    {"twintig", K::Tens, 20}, {"dertig", K::Tens, 30}, {"veertig", K::Tens, 40}, {"vijftig", K::Tens, 50},
    {"zestig", K::Tens, 60}, {"zeventig", K::Tens, 70}, {"tachtig", K::Tens, 80}, {"negentig", K::Tens, 90},
    {"en", K::Connector, 0}, {"ën", K::Connector, 0},
    {"honderd", K::HundredMultiplier, 100}, {"duizend", K::Thousand, 1000}, {"miljoen", K::Million, 1000000},
};

// Hundreds are words with their full value here, so they use Hundreds and not the multiplying
// kind. Spelling variants and forms without accents share a value.
const std::vector<EuWord> kPortuguese = {
    {"um", K::Unit, 1}, {"uma", K::Unit, 1}, {"dois", K::Unit, 2}, {"duas", K::Unit, 2}, {"três", K::Unit, 3},
    {"tres", K::Unit, 3}, {"quatro", K::Unit, 4}, {"cinco", K::Unit, 5}, {"seis", K::Unit, 6},
    {"sete", K::Unit, 7}, {"oito", K::Unit, 8}, {"nove", K::Unit, 9},
    {"dez", K::Teen, 10}, {"onze", K::Teen, 11}, {"doze", K::Teen, 12}, {"treze", K::Teen, 13},
    {"catorze", K::Teen, 14}, {"quatorze", K::Teen, 14}, {"quinze", K::Teen, 15}, {"dezasseis", K::Teen, 16},
    {"dezesseis", K::Teen, 16}, {"dezassete", K::Teen, 17}, {"dezessete", K::Teen, 17},
    {"dezoito", K::Teen, 18}, {"dezanove", K::Teen, 19}, {"dezenove", K::Teen, 19},
    {"vinte", K::Tens, 20}, {"trinta", K::Tens, 30}, {"quarenta", K::Tens, 40}, {"cinquenta", K::Tens, 50},
    {"sessenta", K::Tens, 60}, {"setenta", K::Tens, 70}, {"oitenta", K::Tens, 80}, {"noventa", K::Tens, 90},
    {"cem", K::Hundreds, 100}, {"cento", K::Hundreds, 100}, {"duzentos", K::Hundreds, 200},
    {"duzentas", K::Hundreds, 200}, {"trezentos", K::Hundreds, 300}, {"trezentas", K::Hundreds, 300},
    {"quatrocentos", K::Hundreds, 400}, {"quatrocentas", K::Hundreds, 400},
    {"quinhentos", K::Hundreds, 500}, {"quinhentas", K::Hundreds, 500}, {"seiscentos", K::Hundreds, 600},
    {"seiscentas", K::Hundreds, 600}, {"setecentos", K::Hundreds, 700}, {"setecentas", K::Hundreds, 700},
    {"oitocentos", K::Hundreds, 800}, {"oitocentas", K::Hundreds, 800}, {"novecentos", K::Hundreds, 900},
    {"novecentas", K::Hundreds, 900},
    {"mil", K::Thousand, 1000},
    {"milhão", K::Million, 1000000}, {"milhao", K::Million, 1000000}, {"milhões", K::Million, 1000000},
    {"milhoes", K::Million, 1000000},
};

// Inflected forms of thousand and million are listed separately because lookup matches whole words
// exactly.
const std::vector<EuWord> kPolish = {
    {"jeden", K::Unit, 1}, {"jedna", K::Unit, 1}, {"jedno", K::Unit, 1}, {"dwa", K::Unit, 2},
    {"dwie", K::Unit, 2}, {"trzy", K::Unit, 3}, {"cztery", K::Unit, 4}, {"pięć", K::Unit, 5},
    {"sześć", K::Unit, 6}, {"siedem", K::Unit, 7}, {"osiem", K::Unit, 8}, {"dziewięć", K::Unit, 9},
    {"dziesięć", K::Teen, 10}, {"jedenaście", K::Teen, 11}, {"dwanaście", K::Teen, 12},
    {"trzynaście", K::Teen, 13}, {"czternaście", K::Teen, 14}, {"piętnaście", K::Teen, 15},
    {"szesnaście", K::Teen, 16}, {"siedemnaście", K::Teen, 17}, {"osiemnaście", K::Teen, 18},
    {"dziewiętnaście", K::Teen, 19},
    {"dwadzieścia", K::Tens, 20}, {"trzydzieści", K::Tens, 30}, {"czterdzieści", K::Tens, 40},
    {"pięćdziesiąt", K::Tens, 50}, {"sześćdziesiąt", K::Tens, 60}, {"siedemdziesiąt", K::Tens, 70},
    {"osiemdziesiąt", K::Tens, 80}, {"dziewięćdziesiąt", K::Tens, 90},
    {"sto", K::Hundreds, 100}, {"dwieście", K::Hundreds, 200}, {"trzysta", K::Hundreds, 300},
    {"czterysta", K::Hundreds, 400}, {"pięćset", K::Hundreds, 500}, {"sześćset", K::Hundreds, 600},
    {"siedemset", K::Hundreds, 700}, {"osiemset", K::Hundreds, 800}, {"dziewięćset", K::Hundreds, 900},
    {"tysiąc", K::Thousand, 1000}, {"tysiące", K::Thousand, 1000}, {"tysięcy", K::Thousand, 1000},
    {"milion", K::Million, 1000000}, {"miliony", K::Million, 1000000}, {"milionów", K::Million, 1000000},
};

// Returned for a language without a table; its emptiness tells convert_numbers to hand the text
// back unchanged.
const std::vector<EuWord> kNone;

struct Settings {
  // Whether number words are written together, so that a span is joined and split by the table.
  bool compound;
  // Numbers below this are written without separators.
  uint64_t threshold;
  std::string_view separator;
};

Settings settings_for(std::string_view language) {
  // Polish groups from five digits on, with a no-break space so that a number is not broken across
  // lines.
  if (language == "pl") return {false, 10000, "\u00A0"};
  return {language == "it" || language == "nl", 1000, "."};
}

const Pattern& word_re() {
  static const Pattern p(R"(\p{L}+)");
  return p;
}

const Pattern& percent_re() {
  static const Pattern p(R"((?i)(\d)\s*(?:per\s*cento|percento|por\s*cento|procent(?:y|ów)?)\b)");
  return p;
}
// The percent pattern after its digit: what a "0" put before a text would complete. Group 1 is
// the phrase after the white space.
const Pattern& percent_tail_re() {
  static const Pattern p(R"((?i)\s*((?:per\s*cento|percento|por\s*cento|procent(?:y|ów)?)\b))");
  return p;
}

// Table indices ordered by word length, longest first; equal lengths keep table order.
const std::vector<size_t>& by_length(const std::vector<EuWord>& table) {
  auto build = [](const std::vector<EuWord>& t) {
    std::vector<size_t> order(t.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Trying longer words first makes "zeventig" read as 70 before "zeven" is tried, which would
    // leave "tig". Length is counted in bytes.
    std::stable_sort(order.begin(), order.end(),
                     [&t](size_t a, size_t b) { return t[a].word.size() > t[b].word.size(); });
    return order;
  };
  static const std::array<std::vector<size_t>, 4> orders = {build(kItalian), build(kDutch), build(kPortuguese),
                                                            build(kPolish)};
  // The table is recognized by its address, so a copy of a built-in table takes the slower path
  // below.
  if (&table == &kItalian) return orders[0];
  if (&table == &kDutch) return orders[1];
  if (&table == &kPortuguese) return orders[2];
  if (&table == &kPolish) return orders[3];
  static thread_local std::vector<size_t> other;
  // Rebuilt on each call. The returned reference holds only until the next such call on the same
  // thread.
  other = build(table);
  return other;
}

// Exact comparison, so the word must already be in lower case. The result points into the table.
const EuWord* lookup(const std::vector<EuWord>& table, std::string_view word) {
  for (const EuWord& w : table)
    if (w.word == word) return &w;
  return nullptr;
}

bool elided_tens(std::string_view w) {
  for (std::string_view e : {"vent", "trent", "quarant", "cinquant", "sessant", "settant", "ottant", "novant"})
    if (w == e) return true;
  return false;
}

// Splits by trial and backtracking: it takes a table word that fits, splits the rest, and drops
// the word if the rest fails. "centotto" first tries "cento", is stuck at "tto", then finds "cent"
// and "otto". An empty rest means success.
bool segment_from(std::string_view s, const std::vector<EuWord>& table, const std::vector<size_t>& order,
                  std::vector<EuToken>& tokens) {
  if (s.empty()) return true;
  for (size_t idx : order) {
    const EuWord& w = table[idx];
    if (!s.starts_with(w.word)) continue;
    std::string_view rest = s.substr(w.word.size());
    // "ventuno" and "ventotto" pass, while a bare "vent" is refused.
    if (elided_tens(w.word) && !rest.starts_with("un") && !rest.starts_with("otto")) continue;
    if (w.word == "cent" && !rest.starts_with("ott")) continue;
    tokens.push_back({w.kind, w.value});
    if (segment_from(rest, table, order, tokens)) return true;
    tokens.pop_back();
  }
  return false;
}

// 1900 to 2099 is left ungrouped because it may be a year. In Italian 2500 becomes "2.500" and
// 1995 stays "1995"; in Polish 2500 stays as it is, being under the threshold of 10000.
std::string write_number(uint64_t n, const Settings& st) {
  std::string digits = std::to_string(n);
  if (n < st.threshold || (n >= 1900 && n <= 2099)) return digits;
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += st.separator;
    out.push_back(digits[i]);
  }
  return out;
}

// begin and end are byte offsets into the original text. They cannot be derived from lower, whose
// byte length may differ after case conversion.
struct Word {
  size_t begin, end;
  std::string lower;
};

}  // namespace

const std::vector<EuWord>& table_for(std::string_view language) {
  if (language == "it") return kItalian;
  if (language == "nl") return kDutch;
  if (language == "pt") return kPortuguese;
  if (language == "pl") return kPolish;
  return kNone;
}

// Appends to tokens and leaves what was there. On failure the vector has its former length again.
bool segment(std::string_view s, const std::vector<EuWord>& table, std::vector<EuToken>& tokens) {
  const size_t before = tokens.size();
  if (segment_from(s, table, by_length(table), tokens)) return true;
  tokens.resize(before);
  return false;
}

// Returns {false, 0} when the tokens do not form a number. g is the group being built, c the
// closed thousands and millions, u the last unit or teen. For "duemilatrecento", g is 2, c becomes
// 2000, g then grows to 3 and 300, and the result is 2300.
std::pair<bool, uint64_t> evaluate(const std::vector<EuToken>& tokens) {
  std::optional<EuNumberKind> prev;
  uint64_t g = 0, c = 0, u = 0;
  bool pending = false;
  auto prev_is = [&prev](std::initializer_list<EuNumberKind> kinds) {
    if (!prev) return false;
    for (EuNumberKind k : kinds)
      if (*prev == k) return true;
    return false;
  };
  for (const EuToken& t : tokens) {
    // True at the start and after a thousand or million, where a new group begins and any size of
    // number word may stand.
    const bool group_start = !prev || *prev == K::Thousand || *prev == K::Million;
    switch (t.kind) {
      case K::Unit:
        // A unit after another unit or a teen is refused, so "due tre" is not added up to 5.
        if (!group_start && !prev_is({K::Tens, K::HundredMultiplier, K::Hundreds, K::Connector})) return {false, 0};
        g += t.value;
        u = t.value;
        break;
      case K::Teen:
        if (!group_start && !prev_is({K::HundredMultiplier, K::Hundreds})) return {false, 0};
        g += t.value;
        u = t.value;
        break;
      case K::Tens:
        if (!group_start && !prev_is({K::HundredMultiplier, K::Hundreds, K::Connector})) return {false, 0};
        g += t.value;
        // Tens complete a connector: "vijfentwintig" adds 5 and then 20. A unit after a connector
        // leaves it pending, so "een en twee" is refused at the end.
        pending = false;
        break;
      case K::HundredMultiplier:
        // u is already part of g, so adding 99 times u makes it 100 times u: for "tweehonderd", 2
        // + 198 = 200. Teens work too, so "twaalfhonderd" is 1200.
        if (prev_is({K::Unit, K::Teen})) g += 99 * u;
        else if (group_start) g += 100;
        else return {false, 0};
        break;
      case K::Hundreds:
        if (!group_start) return {false, 0};
        g += t.value;
        break;
      case K::Thousand:
        // g can reach 1000 through forms like "twaalfhonderd", which may not be multiplied by a
        // thousand again.
        if (prev_is({K::Thousand}) || g >= 1000) return {false, 0};
        // A bare "mille" has g at 0 and counts as one thousand.
        c += std::max<uint64_t>(g, 1) * 1000;
        g = 0;
        break;
      case K::Million:
        // c is included, so a thousand or an earlier million before this word makes the number
        // invalid.
        if (prev_is({K::Million}) || c + g >= 1000) return {false, 0};
        c = std::max<uint64_t>(c + g, 1) * 1000000;
        g = 0;
        break;
      case K::Connector:
        if (!prev_is({K::Unit})) return {false, 0};
        pending = true;
        break;
    }
    prev = t.kind;
  }
  // An empty list is no number, and a connector still waiting for its tens leaves the number
  // unfinished.
  if (tokens.empty() || pending) return {false, 0};
  return {true, c + g};
}

std::string convert_numbers(std::string_view text, std::string_view language) {
  const std::vector<EuWord>& table = table_for(language);
  if (table.empty()) return std::string(text);
  const Settings st = settings_for(language);

  std::vector<Word> words;
  for (const Captures& m : word_re().find_all(text))
    words.push_back({m.begin(), m.end(), text::to_lower_full(m.whole())});

  // Value of the words s to e, both included, or nullopt when they do not read as one number.
  auto candidate = [&](size_t s, size_t e) -> std::optional<uint64_t> {
    std::vector<EuToken> tokens;
    if (st.compound) {
      std::string joined;
      for (size_t k = s; k <= e; ++k) joined += words[k].lower;
      // Joining makes "venti cinque" read like "venticinque". The limit of 40 bytes bounds the
      // work of the backtracking split.
      if (joined.size() > 40 || !segment(joined, table, tokens)) return std::nullopt;
    } else {
      for (size_t k = s; k <= e; ++k) {
        // "e" is skipped only inside a span: "vinte e cinco" is 25, but a span may not begin or
        // end with it, so a neighbouring "and" is never swallowed by the replacement.
        if (language == "pt" && words[k].lower == "e" && k != s && k != e) continue;
        const EuWord* w = lookup(table, words[k].lower);
        if (w == nullptr) return std::nullopt;
        tokens.push_back({w->kind, w->value});
      }
    }
    auto [valid, value] = evaluate(tokens);
    if (!valid) return std::nullopt;
    return value;
  };

  // Whether the percent pattern matches "0" followed by the text from `pos`, from one scan of
  // the text: either one of the text's own matches starts at or after `pos` (they start with a
  // digit, so none starts inside another and the last one found is the last there is), or the
  // text at `pos` is white space and a percent phrase (a tail match whose white space holds `pos`).
  const auto percent_matches = percent_re().find_all(text);
  const size_t last_percent = percent_matches.empty() ? std::string_view::npos : percent_matches.back().begin();
  std::vector<std::pair<size_t, size_t>> tails;  // (start of the white space, start of the phrase)
  for (const Captures& m : percent_tail_re().find_all(text)) tails.emplace_back(m.begin(), m.matched(1) ? m.group(1).data() - text.data() : m.end());
  auto percent_after = [&](size_t pos) {
    if (last_percent != std::string_view::npos && last_percent >= pos) return true;
    // Pairing pos with the largest offset sorts it after a tail that starts exactly at pos, so the
    // entry before the result is the last tail starting at or before pos.
    auto it = std::upper_bound(tails.begin(), tails.end(), std::make_pair(pos, std::string_view::npos));
    if (it == tails.begin()) return false;
    --it;
    return it->first <= pos && pos <= it->second;
  };

  std::string out;
  size_t copied = 0;
  size_t s = 0;
  while (s < words.size()) {
    std::optional<std::pair<size_t, uint64_t>> best;
    // Keeps extending after a failure because a longer span may be valid again: "vinte" reads as
    // 20, "vinte e" fails, "vinte e cinco" reads as 25. The last valid span wins.
    for (size_t e = s; e < words.size(); ++e) {
      if (e > s) {
        std::string_view gap = text.substr(words[e - 1].end, words[e].begin - words[e - 1].end);
        if (gap != " " && gap != "-") break;
      }
      if (auto v = candidate(s, e)) {
        best = {{e, *v}};
      } else {
        // Gives up at the first failing span of nine or more words.
        if (e - s > 7) break;
        // For joined languages, when neither the first word nor the first two form a number, this
        // start is abandoned.
        if (st.compound && !best && e > s) break;
      }
    }
    if (!best) {
      ++s;
      continue;
    }
    const auto [end_word, n] = *best;
    const size_t span_begin = words[s].begin, span_end = words[end_word].end;
    const bool percent = percent_after(span_end);
    bool convert = false;
    if (end_word > s) {
      convert = n > 9 || percent;
    } else {
      const std::string& w = words[s].lower;
      const EuWord* entry = lookup(table, w);
      // Keeps the "cento" of "per cento" from turning into 100, which would hide the phrase from
      // the final percent pass. "cinque per cento" thus becomes "5 per cento" and then "5%".
      const bool percent_phrase = w == "cento" && s > 0 && (words[s - 1].lower == "per" || words[s - 1].lower == "por");
      // A lone "mille" or "milioni" stays a word, while "duemila" is no table entry of its own and
      // is converted.
      const bool big_word = entry != nullptr && (entry->kind == K::Thousand || entry->kind == K::Million);
      convert = !percent_phrase && !big_word && (n > 9 || percent);
    }
    if (convert) {
      out.append(text.substr(copied, span_begin - copied));
      out += write_number(n, st);
      copied = span_end;
    }
    // Moves past the whole span even when it was not converted, so its parts are not tried again
    // on their own.
    s = end_word + 1;
  }
  out.append(text.substr(copied));
  return percent_re().replace_all(out, "$1%");
}

}  // namespace tivok::formatter::numbers_eu
