/*
 * Turns spoken number words into the digit strings they could stand for, and splits written digits
 * into pieces of the same form. word_number_set cuts the text into words, classify_word maps a
 * word to a token through the language's table, and neighbouring tokens gather in a run.
 * expand_tokens then walks the run and collects alternative readings in a set instead of picking
 * one. Table lookups are exact, so words have to arrive in lower case. digit_groups and
 * content_length work without the tables.
 */
#include "formatter/numwords.h"

#include <unordered_map>

#include "formatter/pattern.h"
#include "formatter/text.h"

namespace tivok::formatter::numwords {
namespace {

using Table = std::unordered_map<std::string_view, NumberToken>;

// A Number carries its value and a Multiplier its factor; the other kinds have a fixed 0, so
// comparing them compares just the kind.
constexpr NumberToken num(uint64_t v) { return {TokenKind::Number, v}; }
constexpr NumberToken kHundred{TokenKind::Hundred, 0};
constexpr NumberToken kThousand{TokenKind::Multiplier, 1000};
constexpr NumberToken kMillion{TokenKind::Multiplier, 1000000};
constexpr NumberToken kHalf{TokenKind::Half, 0};
constexpr NumberToken kQuarter{TokenKind::Quarter, 0};
constexpr NumberToken kAnd{TokenKind::And, 0};

// The keys are views of string literals and stay valid as long as the table. Ordinals are listed
// where cutting "th" would not leave a known word: "ninth" would become "nin".
const Table& english_table() {
  static const Table t = {
      {"oh", num(0)},        {"zero", num(0)},       {"one", num(1)},         {"first", num(1)},
      {"two", num(2)},       {"second", num(2)},     {"three", num(3)},       {"third", num(3)},
      {"four", num(4)},      {"five", num(5)},       {"fifth", num(5)},       {"six", num(6)},
      {"seven", num(7)},     {"eight", num(8)},      {"eighth", num(8)},      {"nine", num(9)},
      {"ninth", num(9)},     {"ten", num(10)},       {"eleven", num(11)},     {"twelve", num(12)},
      {"twelfth", num(12)},  {"thirteen", num(13)},  {"fourteen", num(14)},   {"fifteen", num(15)},
      {"sixteen", num(16)},  {"seventeen", num(17)}, {"eighteen", num(18)},   {"nineteen", num(19)},
      {"twenty", num(20)},   {"twentieth", num(20)}, {"thirty", num(30)},     {"thirtieth", num(30)},
      {"forty", num(40)},    {"fifty", num(50)},     {"sixty", num(60)},      {"seventy", num(70)},
      {"eighty", num(80)},   {"ninety", num(90)},    {"hundred", kHundred},   {"hundredth", kHundred},
      {"thousand", kThousand}, {"million", kMillion}, {"millions", kMillion}, {"half", kHalf},
      {"quarter", kQuarter}, {"and", kAnd},
  };
  return t;
}

// Building blocks for parse_german_compound. "drit" and "sieb" are what strip_ordinal_suffix
// leaves of "dritte" and "siebte". Hundred and thousand are absent because the parser splits at
// them itself.
const std::unordered_map<std::string_view, uint64_t>& german_units() {
  static const std::unordered_map<std::string_view, uint64_t> t = {
      {"null", 0},      {"ein", 1},       {"eins", 1},      {"eine", 1},        {"einen", 1},
      {"einem", 1},     {"einer", 1},     {"ers", 1},       {"zwei", 2},        {"zwo", 2},
      {"drei", 3},      {"drit", 3},      {"vier", 4},      {"fünf", 5},        {"sechs", 6},
      {"sieben", 7},    {"sieb", 7},      {"acht", 8},      {"neun", 9},        {"zehn", 10},
      {"elf", 11},      {"zwölf", 12},    {"dreizehn", 13}, {"vierzehn", 14},   {"fünfzehn", 15},
      {"sechzehn", 16}, {"siebzehn", 17}, {"achtzehn", 18}, {"neunzehn", 19},   {"zwanzig", 20},
      {"dreißig", 30},  {"dreissig", 30}, {"vierzig", 40},  {"fünfzig", 50},    {"sechzig", 60},
      {"siebzig", 70},  {"achtzig", 80},  {"neunzig", 90},
  };
  return t;
}

// classify_word looks here before it tries the compound parser. A separate "hundert" thus becomes
// a Hundred token that scales the number before it, so "zwei hundert" gives 200; the parser would
// return a plain 100.
const Table& german_words() {
  static const Table t = {
      {"mio", kMillion},  {"und", kAnd},          {"halb", kHalf},        {"halbe", kHalf},
      {"halben", kHalf},  {"hundert", kHundred},  {"tausend", kThousand}, {"million", kMillion},
      {"millionen", kMillion}, {"viertel", kQuarter},
  };
  return t;
}

// Shortened forms such as "quatr" and "neuv" match the stems left when "ième" is cut off. 70, 80
// and 90 have no entries: expand_tokens adds them up from parts such as "soixante" and "dix".
const Table& french_table() {
  static const Table t = {
      {"zéro", num(0)},      {"un", num(1)},        {"une", num(1)},       {"premier", num(1)},
      {"première", num(1)},  {"deux", num(2)},      {"trois", num(3)},     {"quatre", num(4)},
      {"quatr", num(4)},     {"cinq", num(5)},      {"cinqu", num(5)},     {"six", num(6)},
      {"sept", num(7)},      {"huit", num(8)},      {"neuf", num(9)},      {"neuv", num(9)},
      {"dix", num(10)},      {"onze", num(11)},     {"onz", num(11)},      {"douze", num(12)},
      {"douz", num(12)},     {"treize", num(13)},   {"treiz", num(13)},    {"quatorze", num(14)},
      {"quatorz", num(14)},  {"quinze", num(15)},   {"quinz", num(15)},    {"seize", num(16)},
      {"seiz", num(16)},     {"vingt", num(20)},    {"vingts", num(20)},   {"trente", num(30)},
      {"trent", num(30)},    {"quarante", num(40)}, {"quarant", num(40)},  {"cinquante", num(50)},
      {"cinquant", num(50)}, {"soixante", num(60)}, {"soixant", num(60)},  {"cent", kHundred},
      {"cents", kHundred},   {"mille", kThousand},  {"mill", kThousand},   {"million", kMillion},
      {"millions", kMillion}, {"demi", kHalf},      {"demie", kHalf},      {"quart", kQuarter},
      {"et", kAnd},
  };
  return t;
}

// Spanish words are looked up without removing an ending, so ordinals and gender forms need their
// own entries. The fused hundreds are plain numbers: "doscientos cincuenta" arrives as 200 and 50
// and is summed to 250.
const Table& spanish_table() {
  static const Table t = {
      {"cero", num(0)},          {"un", num(1)},             {"uno", num(1)},           {"una", num(1)},
      {"primero", num(1)},       {"primer", num(1)},         {"dos", num(2)},           {"segundo", num(2)},
      {"tres", num(3)},          {"tercero", num(3)},        {"tercer", num(3)},        {"cuatro", num(4)},
      {"cuarto", num(4)},        {"cinco", num(5)},          {"quinto", num(5)},        {"seis", num(6)},
      {"sexto", num(6)},         {"siete", num(7)},          {"séptimo", num(7)},       {"ocho", num(8)},
      {"octavo", num(8)},        {"nueve", num(9)},          {"noveno", num(9)},        {"diez", num(10)},
      {"décimo", num(10)},       {"once", num(11)},          {"doce", num(12)},         {"trece", num(13)},
      {"catorce", num(14)},      {"quince", num(15)},        {"dieciseis", num(16)},    {"dieciséis", num(16)},
      {"diecisiete", num(17)},   {"dieciocho", num(18)},     {"diecinueve", num(19)},   {"veinte", num(20)},
      {"veintiuno", num(21)},    {"veintiún", num(21)},      {"veintiuna", num(21)},    {"veintidos", num(22)},
      {"veintidós", num(22)},    {"veintitres", num(23)},    {"veintitrés", num(23)},   {"veinticuatro", num(24)},
      {"veinticinco", num(25)},  {"veintiseis", num(26)},    {"veintiséis", num(26)},   {"veintisiete", num(27)},
      {"veintiocho", num(28)},   {"veintinueve", num(29)},   {"treinta", num(30)},      {"cuarenta", num(40)},
      {"cincuenta", num(50)},    {"sesenta", num(60)},       {"setenta", num(70)},      {"ochenta", num(80)},
      {"noventa", num(90)},      {"doscientos", num(200)},   {"doscientas", num(200)},  {"trescientos", num(300)},
      {"trescientas", num(300)}, {"cuatrocientos", num(400)}, {"cuatrocientas", num(400)}, {"quinientos", num(500)},
      {"quinientas", num(500)},  {"seiscientos", num(600)},  {"seiscientas", num(600)}, {"setecientos", num(700)},
      {"setecientas", num(700)}, {"ochocientos", num(800)},  {"ochocientas", num(800)}, {"novecientos", num(900)},
      {"novecientas", num(900)}, {"cien", kHundred},         {"ciento", kHundred},      {"mil", kThousand},
      {"millón", kMillion},      {"millon", kMillion},       {"millones", kMillion},    {"media", kHalf},
      {"medio", kHalf},          {"y", kAnd},
  };
  return t;
}

std::optional<NumberToken> lookup(const Table& table, std::string_view word) {
  auto it = table.find(word);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Counts UTF-8 characters by skipping continuation bytes, so "fü" is 2 although it has 3 bytes.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a longer suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<uint64_t> ascii_number(std::string_view word) {
  if (word.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying whether the result still fits: 18446744073709551615 passes, while a
    // last digit of 6 gives nullopt instead of a wrapped value.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// One list serves the four languages together. It holds fewer words than the tables; "thirteen",
// for example, is not in it.
const Pattern& spoken_number_word_re() {
  static const Pattern p(
      "(?i)\\b(zero|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve|twenty|thirty|forty|fifty|"
      "hundred|thousand|million|eins|zwei|drei|vier|fünf|sechs|sieben|acht|neun|zehn|zwanzig|hundert|tausend|un|"
      "deux|trois|quatre|cinq|six|sept|huit|neuf|dix|vingt|cent|mille|uno|dos|tres|cuatro|cinco|seis|siete|ocho|"
      "nueve|diez|veinte|cien|mil|half|halb|demi|medio|percent|prozent|pour ?cent|por ?ciento)\\b");
  return p;
}

}  // namespace

std::string strip_ordinal_suffix(std::string_view word, OrdinalLanguage language) {
  // Longer endings come first: "zwanzigste" must lose "ste", since cutting "te" would leave
  // "zwanzigs".
  static const std::vector<std::string_view> german = {"sten", "ster", "stes", "stem", "ste",
                                                       "ten",  "ter",  "tes",  "tem",  "te"};
  static const std::vector<std::string_view> french = {"ième", "ieme", "ièmes"};
  static const std::vector<std::string_view> english = {"th"};
  const auto& endings = language == OrdinalLanguage::German   ? german
                        : language == OrdinalLanguage::French ? french
                                                              : english;
  for (auto ending : endings) {
    if (!ends_with(word, ending)) continue;
    std::string_view stem = word.substr(0, word.size() - ending.size());
    // A stem of one character does not end the search, because a shorter ending may still fit.
    if (char_count(stem) > 1) return std::string(stem);
  }
  return std::string(word);
}

std::optional<NumberToken> english_word(std::string_view word) {
  if (auto t = lookup(english_table(), word)) return t;
  std::string stem = strip_ordinal_suffix(word, OrdinalLanguage::English);
  // An equal length means that no ending was cut, so a second lookup would fail like the first.
  if (stem.size() == word.size()) return std::nullopt;
  auto t = lookup(english_table(), stem);
  // A cut word may only yield a plain number: "sixth" gives 6, but "thousandth" is refused because
  // its stem is a Multiplier.
  if (t && t->kind == TokenKind::Number) return t;
  return std::nullopt;
}

std::optional<uint64_t> german_unit(std::string_view word) {
  auto it = german_units().find(word);
  if (it == german_units().end()) return std::nullopt;
  return it->second;
}

// Splits recursively, at the largest unit first. "zweihunderttausend" breaks at "tausend" into 200
// * 1000; breaking at "hundert" first would give 2 * 100 + 1000. A part that cannot be read makes
// the whole word nullopt.
std::optional<uint64_t> parse_german_compound(std::string_view word) {
  if (word.empty()) return std::nullopt;
  if (auto u = german_unit(word)) return u;
  // An empty remainder means 0 here, whereas parse_german_compound itself rejects an empty word.
  auto rest_value = [](std::string_view rest) -> std::optional<uint64_t> {
    if (rest.empty()) return uint64_t{0};
    return parse_german_compound(rest);
  };
  if (size_t at = word.find("tausend"); at != std::string_view::npos) {
    std::string_view before = word.substr(0, at);
    // Without a word in front the unit counts once, so "tausendzwei" is 1002.
    uint64_t factor = 1;
    if (!before.empty()) {
      auto f = parse_german_compound(before);
      if (!f) return std::nullopt;
      factor = *f;
    }
    auto rest = rest_value(word.substr(at + 7));
    if (!rest) return std::nullopt;
    return factor * 1000 + *rest;
  }
  if (size_t at = word.find("hundert"); at != std::string_view::npos) {
    std::string_view before = word.substr(0, at);
    uint64_t factor = 1;
    if (!before.empty()) {
      // The factor is a single table word, not a compound, and may exceed 9:
      // "neunzehnhundertachtzig" is 19 * 100 + 80 = 1980.
      auto f = german_unit(before);
      if (!f) return std::nullopt;
      factor = *f;
    }
    auto rest = rest_value(word.substr(at + 7));
    if (!rest) return std::nullopt;
    return factor * 100 + *rest;
  }
  // "hundert" itself contains "und", so this split has to come after the one above.
  if (size_t at = word.find("und"); at != std::string_view::npos) {
    auto unit = german_unit(word.substr(0, at));
    auto tens = german_unit(word.substr(at + 3));
    // The unit is spoken before the ten: "fünfundvierzig" is 5 + 40. The limits refuse pairs such
    // as "zehnundzwanzig".
    if (unit && *unit < 10 && tens && *tens % 10 == 0 && *tens > 19) return *unit + *tens;
  }
  return std::nullopt;
}

std::optional<NumberToken> classify_word(std::string_view word, std::string_view language) {
  // Digits become number tokens too, so "20 thousand" is read as 20000.
  if (auto v = ascii_number(word)) return num(*v);
  if (language == "de") {
    if (auto t = lookup(german_words(), word)) return t;
    if (auto v = parse_german_compound(word)) return num(*v);
    // The full word failed, so its ordinal stem is tried: "einundzwanzigste" becomes
    // "einundzwanzig" and then 21.
    if (auto v = parse_german_compound(strip_ordinal_suffix(word, OrdinalLanguage::German))) return num(*v);
    return std::nullopt;
  }
  if (language == "fr") return lookup(french_table(), strip_ordinal_suffix(word, OrdinalLanguage::French));
  if (language == "es") return lookup(spanish_table(), word);
  // Language codes other than the three above are read as English.
  return english_word(word);
}

// `group` is the number being built, `finished` holds groups that could not be extended, `total`
// sums the multiplied parts and `units` tracks neighbouring single digits. Readings are added both
// during the walk and after it.
void expand_tokens(const std::vector<NumberToken>& run, std::string_view language, std::set<std::string>& out) {
  auto put = [&out](uint64_t v) { out.insert(std::to_string(v)); };
  std::vector<uint64_t> units;
  uint64_t group = 0;
  bool active = false;
  std::vector<uint64_t> finished;
  uint64_t total = 0;
  std::optional<NumberToken> prev;
  for (const NumberToken& t : run) {
    switch (t.kind) {
      case TokenKind::Number: {
        uint64_t n = t.value;
        put(n);
        if (n <= 9) units.push_back(n);
        else units.clear();
        if (active) {
          // French says 80 as "quatre vingt". The 4 is already in the group, so adding 76 makes
          // 80, and 104 becomes 180. Without this case the 20 would open a new group.
          if (language == "fr" && prev && *prev == num(4) && n == 20) {
            group += 76;
          } else if ((group % 100 >= 20 && group % 10 == 0 && n <= 19) || (group != 0 && group % 100 == 0 && n <= 99)) {
            // Tens accept up to 19, which French needs for 60 + 11 = 71 and 80 + 13 = 93. Round
            // hundreds accept up to 99, as in 200 + 50.
            group += n;
          } else {
            // A number that does not fit starts a new group: "nineteen eighty four" leaves 19
            // behind and goes on to 84.
            finished.push_back(group);
            group = n;
          }
        } else {
          group = n;
          active = true;
        }
        // German "halb drei" means half past two, so 2 is added beside 3. The test for 0 keeps n -
        // 1 from wrapping around.
        if (language == "de" && prev && prev->kind == TokenKind::Half && n != 0) put(n - 1);
        break;
      }
      case TokenKind::Hundred: {
        units.clear();
        // A bare "hundred" counts as 100. A group that is already a multiple of 100 is not scaled
        // again.
        uint64_t g = active ? group : 1;
        if (g % 100 != 0) g *= 100;
        group = g;
        active = true;
        break;
      }
      case TokenKind::Multiplier: {
        uint64_t product = active ? t.value * group : t.value;
        put(product);
        // The group is reset below so that later words start afresh: "two million three hundred
        // thousand" adds 2000000 and then 300000.
        total += product;
        units.clear();
        active = false;
        group = 0;
        break;
      }
      case TokenKind::Half:
        // Half an hour is minute 30; as a decimal, a half is the 5 of 2.5.
        out.insert("30");
        out.insert("5");
        break;
      case TokenKind::Quarter:
        out.insert("15");
        out.insert("45");
        break;
      case TokenKind::And:
        break;
    }
    // Joins the spoken digits from the last one backwards. After "one two three" this adds 23 and
    // 123; 12 came one step earlier. Building text keeps the zero of "oh five" as 05.
    if (t.kind != TokenKind::Hundred && t.kind != TokenKind::Multiplier && units.size() >= 2) {
      std::string digits;
      for (size_t k = 1; k <= units.size(); ++k) {
        digits.insert(0, std::to_string(units[units.size() - k]));
        if (k >= 2) out.insert(digits);
      }
    }
    prev = t;
  }
  if (active) finished.push_back(group);
  for (uint64_t g : finished) {
    put(g);
    // For "two thousand twenty five" the group is 25 and the total 2000, which gives 2025.
    put(g + total);
  }
  // Neighbouring groups may form a year or a clock time: 19 and 84 give 1984, 7 and 5 give both 75
  // and 705.
  for (size_t i = 0; i + 1 < finished.size(); ++i) {
    std::string a = std::to_string(finished[i]), b = std::to_string(finished[i + 1]);
    out.insert(a + b);
    out.insert(a + (b.size() < 2 ? "0" + b : b));
  }
  // Joins the whole run: "twelve thirty four fifteen" has the groups 12, 34 and 15 and gives
  // 123415.
  if (finished.size() >= 2) {
    std::string all;
    for (uint64_t g : finished) all += std::to_string(g);
    out.insert(all);
  }
  // Needed when no group follows the last multiplier: the 2300000 of "two million three hundred
  // thousand" is added only here.
  if (total != 0) put(total);
}

// Spaces and punctuation do not end a run, so "twenty-five" gives two tokens of one run; a word
// that is no number does end it.
std::set<std::string> word_number_set(std::string_view input, std::string_view language) {
  std::set<std::string> out;
  std::vector<NumberToken> run;
  auto close_run = [&](bool drop_trailing_and) {
    if (drop_trailing_and)
      while (!run.empty() && run.back().kind == TokenKind::And) run.pop_back();
    if (!run.empty()) expand_tokens(run, language, out);
    run.clear();
  };
  std::u32string wide = text::to_u32(input);
  size_t i = 0;
  while (i < wide.size()) {
    if (!text::is_alnum(wide[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < wide.size() && text::is_alnum(wide[j])) ++j;
    std::string word = text::to_utf8(std::u32string_view(wide).substr(i, j - i));
    i = j;
    auto token = classify_word(word, language);
    if (!token) {
      close_run(true);
    } else if (token->kind == TokenKind::And && run.empty()) {
      // An "and" with no number before it has nothing to connect, so it does not open a run.
      continue;
    } else {
      run.push_back(*token);
    }
  }
  // The text may end inside a run. A trailing "and" can stay, since expand_tokens adds nothing for
  // it.
  close_run(false);
  return out;
}

std::string replace_either_char(std::string_view input, char first, char second, std::string_view replacement) {
  std::string out;
  for (char c : input) {
    if (c == first || c == second) out += replacement;
    else out.push_back(c);
  }
  return out;
}

std::vector<std::vector<std::string>> digit_groups(std::string_view input) {
  std::vector<std::vector<std::string>> groups;
  auto digit = [&](size_t k) { return k < input.size() && input[k] >= '0' && input[k] <= '9'; };
  size_t i = 0;
  while (i < input.size()) {
    if (!digit(i)) {
      ++i;
      continue;
    }
    // A separator joins the run only when a digit follows, so the full stop in "at 5." stays out
    // and the run ends in a digit.
    size_t j = i;
    while (digit(j) || ((input[j] == ',' || input[j] == '.' || input[j] == ':') && j < input.size() && digit(j + 1))) ++j;
    std::string_view run = input.substr(i, j - i);
    i = j;
    size_t first_sep = run.find_first_of(",.");
    if (first_sep != std::string_view::npos) {
      // Separators count as thousands marks when exactly three characters follow each one:
      // "1,000,000" becomes 1000000. "1.234,56" fails on its last part and is split into 1, 234
      // and 56.
      bool grouped = true;
      size_t pos = first_sep;
      while (pos != std::string_view::npos) {
        size_t next = run.find_first_of(",.", pos + 1);
        size_t len = (next == std::string_view::npos ? run.size() : next) - pos - 1;
        if (len != 3) grouped = false;
        pos = next;
      }
      if (grouped) {
        groups.push_back({replace_either_char(run, ',', '.', "")});
        continue;
      }
    }
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= run.size()) {
      size_t end = run.find_first_of(",.:", start);
      std::string_view piece = run.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // Leading zeros are dropped, so "3:05" gives 3 and 5, the form expand_tokens writes for a
      // spoken five. A piece of zeros alone becomes "0".
      size_t nz = piece.find_first_not_of('0');
      pieces.emplace_back(nz == std::string_view::npos ? "0" : std::string(piece.substr(nz)));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    groups.push_back(std::move(pieces));
  }
  return groups;
}

// "twenty five percent now" leaves "now" and gives 3. Characters are counted, not bytes.
size_t content_length(std::string_view input) {
  std::string stripped = spoken_number_word_re().replace_all(input, "");
  size_t n = 0;
  for (char32_t c : text::to_u32(stripped))
    if (!text::is_whitespace(c)) ++n;
  return n;
}

}  // namespace tivok::formatter::numwords
