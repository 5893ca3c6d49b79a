// A sentence that names a kind of list ("my grocery list is milk, eggs and bread") becomes a
// heading with "- " items.
#include <optional>
#include <vector>

#include "formatter/pattern.h"
#include "formatter/rules.h"
#include "formatter/strings.h"
#include "formatter/text.h"

namespace tivok::formatter::rules {
namespace {

const Pattern& list_name_re() {
  static const Pattern p(
      "(?i)\\b(?:(?:grocery|groceries|shopping|to-?do|packing|errands?|task|reading|wish|gift|ingredients?)\\s+"
      "list|checklist|einkaufsliste|to-do-liste|liste de courses|lista de la compra|lista de compras|"
      "lista de tareas|lista della spesa|lista della spesa|boodschappenlijst|lijst met boodschappen|"
      "lista de mercado|lista zakupów|lista zakupow|खरीदारी की सूची|खरीदारी सूची|सामान की सूची|ग्रोसरी लिस्ट|"
      "शॉपिंग लिस्ट|टू[- ]?डू लिस्ट|काम की सूची|पैकिंग लिस्ट|चेक ?लिस्ट)\\b");
  return p;
}

// The verb is optional, so this also matches plain punctuation or nothing: both " is milk" and ":
// milk" leave "milk".
const Pattern& copula_re() {
  static const Pattern p(
      "(?i)^[\\s:,\\-]*(?:(?:is|are|includes?|has|ist|sind|est|son|es|è|sono|zijn|é|são|jest|są|है|हैं)\\b[\\s:,]*)?");
  return p;
}

// Picks the joining words by language, since a short word such as "e" or "i" joins items in one
// language and not in another. English "and" is accepted throughout, and joining words need white
// space on both sides.
const Pattern& separator_re(std::string_view language) {
  static const Pattern it_pt(R"((?i),\s*|\s+(?:e|and)\s+)");
  static const Pattern nl(R"((?i),\s*|\s+(?:en|and)\s+)");
  static const Pattern pl(R"((?i),\s*|\s+(?:i|oraz|and)\s+)");
  static const Pattern other(R"((?i),\s*|\s+(?:and|und|et|y|और|तथा|उसके बाद)\s+)");
  if (language == "it" || language == "pt") return it_pt;
  if (language == "nl") return nl;
  if (language == "pl") return pl;
  return other;
}

// Needed for "eggs, and bread": the comma takes the space after it, so "and" no longer has white
// space before it and stays at the front of the next piece.
const Pattern& leading_connective_re() {
  static const Pattern p(R"((?i)^(?:and|also|then|und|et|y|और|तथा|फिर|उसके बाद)\s+)");
  return p;
}

constexpr std::string_view kDanda = "\u0964";

// Length of the terminator (".", "!", "?", "।") that starts at `i`, 0 when there is none.
size_t terminator_at(std::string_view text, size_t i) {
  char c = text[i];
  if (c == '.' || c == '!' || c == '?') return 1;
  if (text.substr(i).starts_with(kDanda)) return kDanda.size();
  return 0;
}

// Whether a terminator of `len` bytes at `i` ends a sentence: it is last or white space follows.
bool ends_sentence(std::string_view text, size_t i, size_t len) {
  // The following character is decoded whole, so white space longer than one byte can be
  // recognized. In "3.5 kg" the dot is followed by "5" and ends nothing.
  if (i + len == text.size()) return true;
  size_t clen = 0;
  return text::is_whitespace(strings::decode_at(text, i + len, &clen));
}

// Removes a whole run such as "?!" or "...", not just one mark.
std::string_view strip_leading_terminators(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    size_t len = terminator_at(s, 0);
    if (len == 0) return s;
    s.remove_prefix(len);
  }
}

}  // namespace

// Returns nullopt for a blank piece, so the gap in "milk,, eggs" produces no empty item.
std::optional<std::string> clean_list_item(std::string_view piece) {
  std::string t = leading_connective_re().replace_first(strings::trim(piece), "");
  std::string_view v = strings::trim(t);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// Traced on "Long day. My grocery list is milk, eggs and bread. Thanks": the preamble is "Long
// day.", the heading "My grocery list", the items milk, eggs and bread, and the tail "Thanks".
// Text without a list name comes back unchanged.
std::string format_named_list(std::string_view text, std::string_view language) {
  // Text that already has "- " items is left alone, so a second pass does not nest lists.
  if (text.find("\n- ") != std::string_view::npos) return std::string(text);
  auto name = list_name_re().find(text);
  if (!name) return std::string(text);
  const size_t name_begin = name->begin(), name_end = name->end();

  size_t items_begin = name_end;
  // The match end counts from name_end, hence the addition.
  if (auto cop = copula_re().find_at(text, name_end)) items_begin = name_end + cop->end();

  size_t items_end = text.size();
  for (size_t i = items_begin; i < text.size(); ++i) {
    size_t len = terminator_at(text, i);
    if (len > 0 && ends_sentence(text, i, len)) {
      items_end = i;
      break;
    }
  }

  std::vector<std::string> items;
  const std::string_view items_text = text.substr(items_begin, items_end - items_begin);
  size_t last = 0;
  auto take = [&](std::string_view piece) {
    if (auto item = clean_list_item(piece)) items.push_back(std::move(*item));
  };
  for (const Captures& sep : separator_re(language).find_all(items_text)) {
    take(items_text.substr(last, sep.begin() - last));
    last = sep.end();
  }
  // The piece after the last separator has no separator of its own to trigger it.
  take(items_text.substr(last));
  // One item is more likely ordinary prose, as in "my shopping list is long", so the text stays as
  // it was.
  if (items.size() < 2) return std::string(text);

  // Finds where the sentence holding the list name starts: after the last line break or sentence
  // end before the name.
  size_t sentence_start = 0;
  for (size_t i = 0; i < name_begin; ++i) {
    if (text[i] == '\n') {
      sentence_start = i + 1;
      continue;
    }
    size_t len = terminator_at(text, i);
    if (len > 0 && ends_sentence(text, i, len)) sentence_start = i + len;
  }
  const std::string_view preamble = strings::trim(text.substr(0, sentence_start));
  // The heading stops at the list name, which drops the verb.
  const std::string_view heading = strings::trim(text.substr(sentence_start, name_end - sentence_start));
  // The rest begins with the mark that ended the items, so that mark is stripped first.
  const std::string_view tail = strings::trim(strip_leading_terminators(text.substr(items_end)));

  std::string out;
  if (!preamble.empty()) {
    out.append(preamble);
    out += "\n\n";
  }
  out.append(heading);
  out += ":";
  for (const std::string& item : items) out += "\n- " + item;
  if (!tail.empty()) {
    out += "\n\n";
    out.append(tail);
  }
  return capitalize_lines(out);
}

}  // namespace tivok::formatter::rules
