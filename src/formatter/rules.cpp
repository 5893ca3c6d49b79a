/*
 * Takes one dictation through a fixed chain of text steps, each working on the string that the
 * step before returned. Whitespace cleanup closes the part that runs in both modes. `verbatim`
 * then skips lists and numbers, and add_question_mark ends the chain either way.
 */
#include "formatter/rules.h"

#include "formatter/numbers.h"
#include "formatter/hindi_numbers.h"
#include "formatter/numbers_eu.h"
#include "formatter/ordinals.h"
#include "formatter/text.h"
#include "formatter/urls.h"

namespace tivok::formatter::rules {
namespace {

bool is_any_of(std::string_view code, std::initializer_list<std::string_view> codes) {
  for (auto c : codes)
    if (c == code) return true;
  return false;
}

}  // namespace

std::string apply_rules(std::string_view input, std::string_view language, bool verbatim) {
  std::string t = collapse_duplicate_words(input);
  t = urls::apply_spoken_urls(t);
  if (language == "es") t = remove_spanish_eh(t);
  t = spoken_punctuation(t, language);
  t = apply_layout_commands(t);
  t = clean_whitespace(t);
  if (!verbatim) {
    // Lists come before numbers, so this step sees the words as dictated, before
    // numbers_eu::convert_numbers gets to rewrite them.
    if (is_any_of(language, {"it", "nl", "pt", "pl"})) t = ordinals::format_ordinal_list(t, language);
    t = format_named_list(t, language);
    if (language == "en") {
      t = remove_you_know(t);
      t = numbers::convert_english(t);
      t = fix_reel(t);
    } else if (language == "hi") {
      t = hindi_numbers::convert(t);
    } else if (is_any_of(language, {"it", "nl", "pt", "pl"})) {
      t = numbers_eu::convert_numbers(t, language);
    }
  }
  return add_question_mark(t, language);
}

}  // namespace tivok::formatter::rules
