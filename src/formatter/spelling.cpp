/*
 * Replaces American spellings with British ones while copying everything else through. The text is
 * split into words, each is looked up in lower case, and a hit is written in the case of the
 * dictated word. The map behind the lookup is built on first use from a list of whole words and
 * from stems combined with the "-ize" endings. Words that touch the punctuation of paths, tags,
 * addresses or file names are left alone.
 */
#include "formatter/spelling.h"

#include <utility>

#include "formatter/strings.h"
#include "formatter/text.h"

namespace tivok::spelling {
namespace {

// Whole words in lower case, as the lookup expects. Nothing is derived from these pairs, so an
// inflected form needs a pair of its own, as "colors" has beside "color".
constexpr std::pair<std::string_view, std::string_view> kListed[] = {
    {"color", "colour"}, {"colors", "colours"}, {"colored", "coloured"}, {"coloring", "colouring"},
    {"colorful", "colourful"}, {"favor", "favour"}, {"favors", "favours"}, {"favored", "favoured"},
    {"favorite", "favourite"}, {"favorites", "favourites"}, {"honor", "honour"}, {"honors", "honours"},
    {"honored", "honoured"}, {"honorable", "honourable"}, {"behavior", "behaviour"},
    {"behaviors", "behaviours"}, {"behavioral", "behavioural"}, {"neighbor", "neighbour"},
    {"neighbors", "neighbours"}, {"neighborhood", "neighbourhood"}, {"labor", "labour"}, {"humor", "humour"},
    {"flavor", "flavour"}, {"flavors", "flavours"}, {"harbor", "harbour"}, {"rumor", "rumour"},
    {"rumors", "rumours"}, {"vapor", "vapour"}, {"savior", "saviour"}, {"splendor", "splendour"},
    {"tumor", "tumour"}, {"odor", "odour"}, {"endeavor", "endeavour"}, {"center", "centre"},
    {"centers", "centres"}, {"centered", "centred"}, {"theater", "theatre"}, {"theaters", "theatres"},
    {"meter", "metre"}, {"meters", "metres"}, {"kilometer", "kilometre"}, {"kilometers", "kilometres"},
    {"centimeter", "centimetre"}, {"centimeters", "centimetres"}, {"millimeter", "millimetre"},
    {"millimeters", "millimetres"}, {"liter", "litre"}, {"liters", "litres"}, {"fiber", "fibre"},
    {"caliber", "calibre"}, {"defense", "defence"}, {"offense", "offence"}, {"pretense", "pretence"},
    {"analyze", "analyse"}, {"analyzed", "analysed"}, {"analyzes", "analyses"}, {"analyzing", "analysing"},
    {"paralyze", "paralyse"}, {"gray", "grey"}, {"aluminum", "aluminium"}, {"catalog", "catalogue"},
    {"catalogs", "catalogues"}, {"jewelry", "jewellery"}, {"pajamas", "pyjamas"}, {"cozy", "cosy"},
    {"mold", "mould"}, {"plow", "plough"}, {"skeptic", "sceptic"}, {"skeptical", "sceptical"},
    {"sulfur", "sulphur"}, {"traveler", "traveller"}, {"travelers", "travellers"}, {"traveled", "travelled"},
    {"traveling", "travelling"}, {"canceled", "cancelled"}, {"canceling", "cancelling"},
    {"labeled", "labelled"}, {"labeling", "labelling"}, {"modeled", "modelled"}, {"modeling", "modelling"},
    {"fueled", "fuelled"}, {"fueling", "fuelling"}, {"signaled", "signalled"}, {"signaling", "signalling"},
    {"counselor", "counsellor"}, {"fulfill", "fulfil"}, {"fulfillment", "fulfilment"},
    {"skillful", "skilful"}, {"artifact", "artefact"}, {"artifacts", "artefacts"}, {"esthetic", "aesthetic"},
    {"maneuver", "manoeuvre"}, {"anesthesia", "anaesthesia"}, {"pediatric", "paediatric"},
    {"enroll", "enrol"}, {"installment", "instalment"}, {"whiskey", "whisky"},
};

// Each stem is joined to every row of kSuffixes: "organ" gives "organize" to "organise",
// "organization" to "organisation" and so on. A word that takes only some of the endings, or
// changes in another way, belongs in kListed.
constexpr std::string_view kStems[] = {
    "organ",   "real",     "recogn",  "apolog",  "summar",  "priorit",  "custom",   "optim",   "author",
    "final",   "util",     "minim",   "maxim",   "special", "emphas",   "critic",   "memor",   "visual",
    "capital", "categor",  "standard", "synchron", "central", "mobil",   "normal",   "modern",  "personal",
    "digit",   "global",   "local",   "familiar", "legal",   "social",   "equal",    "fertil",  "sympath",
    "harmon",  "hospital", "item",    "jeopard", "legitim", "neutral",  "penal",    "rational", "revolution",
    "stabil",  "subsid",   "terror",  "theor",   "trivial", "urban",    "vandal",   "verbal"};

constexpr std::pair<std::string_view, std::string_view> kSuffixes[] = {
    {"ize", "ise"},     {"ized", "ised"},         {"izes", "ises"},
    {"izing", "ising"}, {"ization", "isation"}, {"izations", "isations"}};

// Letters beyond ASCII count, so "coloré" is looked up as one word and not cut into "color" and a
// rest.
bool is_letter(char32_t c) { return (c < 0x80) ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') : text::is_alpha(c); }

// The hyphen guards only from the front: "multi-color" stays as it is, while "color-coded" becomes
// "colour-coded".
bool protected_before(char32_t c) {
  return c == '#' || c == '-' || c == '/' || c == '@' || c == '_' || c == '\\';
}
bool protected_after(char32_t c) { return c == '/' || c == '@' || c == '_' || c == '\\'; }

// The dictated word's case carried onto the British form.
std::string with_case_of(std::u32string_view word, const std::string& british) {
  // `word` is never empty here, because apply_british_spelling starts a word at a letter.
  bool first_upper = text::is_upper(word[0]);
  bool later_upper = false;
  for (size_t i = 1; i < word.size(); ++i) later_upper = later_upper || text::is_upper(word[i]);
  // One capital after the first is enough for full capitals: "COLOR" gives "COLOUR" and "Color"
  // gives "Colour". A word with a small first letter takes the map's lower-case form.
  if (first_upper && later_upper) return text::to_upper_full(british);
  if (first_upper) return formatter::strings::upper_first(british);
  return british;
}

}  // namespace

const std::unordered_map<std::string, std::string>& british_spellings() {
  // Initialised once, even with several threads arriving together, and never deleted, so the
  // returned reference stays valid until the process ends.
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string, std::string>();
    // emplace keeps an existing key, so a listed pair wins over the same word generated from a
    // stem.
    for (auto [us, gb] : kListed) m->emplace(us, gb);
    for (auto stem : kStems)
      for (auto [us, gb] : kSuffixes) m->emplace(std::string(stem) + std::string(us), std::string(stem) + std::string(gb));
    return m;
  }();
  return *map;
}

std::string apply_british_spelling(std::string_view input) {
  const auto& map = british_spellings();
  const std::u32string t = text::to_u32(input);
  std::string out;
  out.reserve(input.size() + 8);
  size_t i = 0;
  while (i < t.size()) {
    if (!is_letter(t[i])) {
      out += text::to_utf8(std::u32string_view(&t[i], 1));
      ++i;
      continue;
    }
    // t[i] is known to be a letter, so the word has at least one character and `i = e` below moves
    // the loop on.
    size_t e = i;
    while (e < t.size() && (is_letter(t[e]) || t[e] == '\'')) ++e;
    const std::u32string_view word(&t[i], e - i);
    const std::string word8 = text::to_utf8(word);
    bool guarded = i > 0 && protected_before(t[i - 1]);
    if (e < t.size()) {
      guarded = guarded || protected_after(t[e]);
      // A dot with a letter or digit right after it belongs to a name such as "color.js"; in
      // "color. Next" it ends the sentence and the word is converted.
      if (t[e] == '.' && e + 1 < t.size() && text::is_alnum(t[e + 1])) guarded = true;
    }
    // A guarded word takes the same path as an unknown one and is copied in its original form.
    auto it = guarded ? map.end() : map.find(text::to_lower_full(word8));
    out += it == map.end() ? word8 : with_case_of(word, it->second);
    i = e;
  }
  return out;
}

}  // namespace tivok::spelling
