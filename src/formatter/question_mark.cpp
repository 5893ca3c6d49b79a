// The question mark behind a one-line dictation that opens with a question word.
#include <array>

#include "formatter/pattern.h"
#include "formatter/rules.h"
#include "formatter/strings.h"
#include "formatter/text.h"

namespace tivok::formatter::rules {
namespace {

// Pairs a language code with the openings that mark a question in it. The view points at a string
// literal, so it stays valid.
struct QuestionPattern {
  std::string_view language;
  Pattern pattern;
};

// Compiled on the first call and then shared; an entry that does not compile aborts the program at
// that point. Each pattern is anchored with "^", so the question word has to come first. The
// closing "\b", where present, demands a whole word: "however" does not count as "how".
const std::array<QuestionPattern, 8>& question_patterns() {
  static const std::array<QuestionPattern, 8> patterns = {
      QuestionPattern{"en", Pattern("(?i)^(what's|what is|what are|what do|what does|what did|what time|what was|how|"
                                    "why|where|when|who|which|is|are|can|could|would|will|should|do|does|did|have|"
                                    "has)\\b")},
      QuestionPattern{"de", Pattern("(?i)^(was|wie|wo|wann|warum|wieso|wer|welche[rsnm]?|kannst|können|könnten|ist|"
                                    "sind|hast|haben|gibt es|darf|soll)\\b")},
      QuestionPattern{"fr", Pattern("(?i)^(est-ce que|est-ce qu'|qu'est-ce|c'est quoi|comment|pourquoi|où|quand|qui|"
                                    "quel|quelle|quels|quelles|peux-tu|pouvez-vous|combien)")},
      QuestionPattern{"it", Pattern("(?i)^(cosa|che cosa|come|dove|quando|perché|perche|chi|quale|quali|quanto|"
                                    "quanta|quanti|puoi|puoi|potresti|c'è|ci sono|è|sei|hai)\\b")},
      QuestionPattern{"nl", Pattern("(?i)^(wat|hoe|waar|wanneer|waarom|wie|welke?|kun je|kunt u|kan je|ben je|heb je|"
                                    "is het|zijn er|mag ik|moet ik)\\b")},
      QuestionPattern{"pt", Pattern("(?i)^(o que|que|como|onde|quando|por que|porque|quem|qual|quais|quanto|quanta|"
                                    "você pode|podes|pode|tem|há|será)\\b")},
      QuestionPattern{"pl", Pattern("(?i)^(co|jak|gdzie|kiedy|dlaczego|czemu|kto|który|która|które|ile|czy|możesz|"
                                    "mogę|może)\\b")},
      QuestionPattern{"es", Pattern("(?i)^(qué|cuál|cuáles|cómo|dónde|cuándo|por qué|quién|quiénes|cuánto|cuánta|"
                                    "puedes|podrías|me puedes|hay)\\b")},
  };
  return patterns;
}

std::string trim_end(std::string_view s) {
  return std::string(strings::trim_end(s));
}

// Compares bytes, which also works for marks of several bytes such as "।".
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Adds a mark only if the trimmed text is one line, does not already end in punctuation and opens
// like a question in `language`. Otherwise the input comes back unchanged, trailing blanks
// included. "how are you " in "en" becomes "how are you?".
std::string add_question_mark(std::string_view input, std::string_view language) {
  std::string t = trim_end(input);
  if (t.empty()) return std::string(input);
  for (std::string_view mark : {":", ";", "!", ",", ".", "?", "।"})
    if (ends_with(t, mark)) return std::string(input);
  if (t.find('\n') != std::string::npos) return std::string(input);
  // A view into t, which must not change while rest is in use.
  std::string_view rest = t;
  // Opening quotes and "¿" are skipped in any order so that "^" meets the first word. "¿" takes
  // two bytes in UTF-8, hence the 2. On an empty rest both comparisons fail and the loop ends.
  while (true) {
    if (rest.substr(0, 1) == "\"") rest.remove_prefix(1);
    else if (rest.substr(0, 2) == "¿") rest.remove_prefix(2);
    else break;
  }
  for (const QuestionPattern& q : question_patterns()) {
    // Codes are compared exactly, so a language without an entry in the table never gets a mark.
    if (q.language != language || !q.pattern.matches(rest)) continue;
    // U+202F is a narrow no-break space: French sets a space before the mark, and this one keeps
    // the mark from wrapping onto the next line.
    if (language == "fr") return t + "\u202F?";
    // Spanish needs both marks: "qué hora es" becomes "¿qué hora es?", and a text that already
    // starts with "¿" gets only the closing one.
    if (language == "es") return t.substr(0, 2) == "¿" ? t + "?" : "¿" + t + "?";
    return t + "?";
  }
  return std::string(input);
}

}  // namespace tivok::formatter::rules
