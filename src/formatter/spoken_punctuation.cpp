// Spoken punctuation marks, the full-stop word, spacing around marks, sentence capitals and the
// Spanish opening marks.
#include <array>
#include <mutex>
#include <optional>

#include <unicode/uchar.h>

#include "formatter/pattern.h"
#include "formatter/rules.h"
#include "formatter/spoken_marks.h"
#include "formatter/strings.h"
#include "formatter/text.h"

namespace tivok::formatter::rules {
namespace {

// English stands first because table_index returns 0 for a code it does not find.
constexpr std::array<std::string_view, 9> kTableLanguages = {"en", "de", "fr", "es", "it", "nl", "pt", "pl", "hi"};

size_t table_index(std::string_view language) {
  for (size_t i = 0; i < kTableLanguages.size(); ++i)
    if (kTableLanguages[i] == language) return i;
  return 0;
}

// The patterns of one language, built once on first use.
struct LanguagePatterns {
  // Kept in table order, which spoken_punctuation relies on; each pattern is paired with its
  // replacement.
  std::vector<std::pair<Pattern, std::string>> marks;
  std::optional<Pattern> stop_word;
  // Set together with `stop_word`, so full_stop_rule may dereference it once it has tested the
  // other.
  std::optional<Pattern> of_pattern;
};

const LanguagePatterns& language_patterns(std::string_view language) {
  // One flag per language, so a language is compiled only when first asked for. Threads that
  // arrive meanwhile wait, and an entry is not changed afterwards.
  static std::array<std::once_flag, kTableLanguages.size()> once;
  static std::array<LanguagePatterns, kTableLanguages.size()> built;
  size_t index = table_index(language);
  std::call_once(once[index], [index] {
    std::string_view code = kTableLanguages[index];
    LanguagePatterns& p = built[index];
    for (const SpokenMark& m : spoken_marks(code)) {
      // Commas or stops that the transcript puts around a spoken mark go with it: "Hello, comma,
      // world" becomes "Hello, world". A mark with a leading space is an opening quote, which also
      // takes the blanks after it.
      std::string tail = m.mark.substr(0, 1) == " " ? "[,.]?\\s*" : "[,.]?";
      p.marks.emplace_back(Pattern("(?i)[,.]?\\s*\\b(?:" + std::string(m.words) + ")\\b" + tail), std::string(m.mark));
    }
    const FullStopWord& stop = full_stop_word(code);
    if (!stop.word.empty()) {
      p.stop_word.emplace("(?i)[,]?\\s*\\b" + std::string(stop.word) + "\\b[,.]?");
      p.of_pattern.emplace("(?i)" + std::string(stop.of_pattern));
    }
  });
  return built[index];
}

// The pair must lie within one sentence, since the text between may not contain ".", "!" or "?".
const Pattern& quote_re() {
  static const Pattern p("(?i)\\b(quote)\\b([^.!?]*?)\\b(unquote|end quote|close quote)\\b");
  return p;
}
const Pattern& last_word_re() {
  static const Pattern p("(\\p{L}+)[^\\p{L}]*$");
  return p;
}
// Spaces and tabs only, so the narrow no-break space before French marks survives.
const Pattern& blanks_before_mark_re() {
  static const Pattern p("[ \\t]+([,.;!?।])");
  return p;
}
// Asks for a letter after the mark, which leaves "3.5" together.
const Pattern& mark_before_letter_re() {
  static const Pattern p("([.!?।])(\\p{L})");
  return p;
}
// Drops a stop that follows another mark: "Really? ." becomes "Really?".
const Pattern& doubled_stop_re() {
  static const Pattern p("([.!?])\\s*\\.(\\s|$)");
  return p;
}
// "at 5 30" becomes "at 5:30"; "at 5 75" stays, as minutes end at 59.
const Pattern& clock_time_re() {
  static const Pattern p("(?i)\\b(at|um|à|a las|a la)\\s+(\\d{1,2})\\s([0-5]\\d)\\b");
  return p;
}
// Group 2 excludes "¿" and "¡", so a sentence that already has its opening mark gets no second
// one.
const Pattern& spanish_sentence_re() {
  static const Pattern p("(^|[.!?\\n]\\s*)([^.!?\\n¿¡]+)([?!])");
  return p;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string quote_rule(std::string_view input) {
  return quote_re().replace_all(input, [input](const Captures& m) {
    std::string before = text::to_lower_full(input.substr(0, m.begin()));
    // After one of these words, "quote" is already part of a full phrase from the table. A bare
    // one is spelled out: "quote hello unquote" becomes "open quote hello unquote", which the
    // English rows then convert.
    for (std::string_view lead : {"open ", "begin ", "close ", "end "})
      if (ends_with(before, lead)) return std::string(m.whole());
    return "open quote" + std::string(m.group(2)) + std::string(m.group(3));
  });
}

std::string trim_start(std::string_view s) {
  return std::string(strings::trim_start(s));
}

std::string full_stop_rule(std::string_view input, std::string_view language, const LanguagePatterns& p) {
  if (!p.stop_word) return std::string(input);
  // For a code without its own table this falls back to English, just as the patterns in `p` do.
  const FullStopWord& stop = full_stop_word(language);
  return p.stop_word->replace_all(input, [&](const Captures& m) {
    auto last = last_word_re().find(input.substr(0, m.begin()));
    // With no word before it, the stop word ends nothing and stays as text.
    if (!last) return std::string(m.whole());
    std::string word = text::to_lower_full(last->group(1));
    for (auto keep : stop.keep_after)
      if (keep == word) return std::string(m.whole());
    if (p.of_pattern->find_at(input, m.end())) return std::string(m.whole());
    return std::string(".");
  });
}

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  return c > 0xA9 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

std::string sentence_capitals(std::string_view input) {
  std::u32string u = text::to_u32(input);
  std::string out;
  out.reserve(input.size());
  bool pending = true;
  for (char32_t c : u) {
    std::string piece = text::to_utf8(std::u32string_view(&c, 1));
    if (pending && is_letter(c)) {
      if (c >= U'a' && c <= U'z') piece = std::string(1, static_cast<char>(c - U'a' + U'A'));
      else if (c >= 0x80) piece = text::to_upper_full(piece);
      pending = false;
    } else if (c >= U'0' && c <= U'9') {
      // A number opens the sentence in place of a letter, so "3 apples" keeps its small "a", and
      // so does the unit in "3.5 kg". Blanks and quotes leave `pending` set, and the letter after
      // them gets the capital.
      pending = false;
    }
    out += piece;
    if (c == U'\n' || c == U'!' || c == U'.' || c == U'?') pending = true;
  }
  return out;
}

std::string spanish_inverted_marks(std::string_view input) {
  return spanish_sentence_re().replace_all(input, [](const Captures& m) {
    std::string out(m.group(1));
    out += m.group(3) == "?" ? "¿" : "¡";
    // At the very start of the text, leading blanks fall into group 2 and would separate the
    // opening mark from its word.
    out += trim_start(m.group(2));
    out += m.group(3);
    return out;
  });
}

}  // namespace

std::string spoken_punctuation(std::string_view input, std::string_view language) {
  const LanguagePatterns& p = language_patterns(language);
  std::string t = language == "en" ? quote_rule(input) : std::string(input);
  for (const auto& [pattern, mark] : p.marks)
    t = pattern.replace_all(t, [&mark](const Captures&) { return mark; });
  // An opening quote at the start of the text brings its leading space along; this removes it.
  t = trim_start(t);
  // Runs after the table rows, so that "punto y coma" is gone before a single "punto" is judged.
  if (language != "hi") t = full_stop_rule(t, language, p);
  t = blanks_before_mark_re().replace_all(t, "$1");
  t = mark_before_letter_re().replace_all(t, "$1 $2");
  t = doubled_stop_re().replace_all(t, "$1$2");
  t = clock_time_re().replace_all(t, "$1 $2:$3");
  // Capitals depend on the marks, so they wait until the spoken ones are written and the spacing
  // is settled. The Spanish opening marks come last, because they are placed by the "?" or "!"
  // that closes the sentence.
  t = sentence_capitals(t);
  if (language == "es") t = spanish_inverted_marks(t);
  return t;
}

}  // namespace tivok::formatter::rules
