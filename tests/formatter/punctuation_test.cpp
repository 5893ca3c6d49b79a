// Spoken punctuation, layout commands and question marks, through the rules pass.
#include <gtest/gtest.h>

#include "formatter/rules.h"

namespace tivok::formatter {
namespace {

// Sends spoken text through apply_rules and compares the finished sentence, so each row shows the
// joint result of several passes: marks, line breaks, numbers, clock times, capitals and question
// marks. A row may therefore fail because of a pass other than the one its test is named after.
// Two checks call add_question_mark directly to see its result without the other passes.
struct Case {
  const char* text;
  const char* language;
  const char* expected;
};

// Takes a half-open range, so end points one past the last row and is not read. The verbatim flag
// holds for the whole range.
void expect_rules(const Case* begin, const Case* end, bool verbatim = false) {
  for (const Case* c = begin; c != end; ++c)
    EXPECT_EQ(rules::apply_rules(c->text, c->language, verbatim), c->expected) << c->text << " [" << c->language << "]";
}

TEST(SpokenPunctuation, MarksQuotesAndSpacing) {
  // The same word can be a command or a plain noun: "we are done period" ends in a mark, but "the
  // grace period ends" keeps the word. A mark already there is not doubled, as in "hello, comma
  // world". Swedish text still obeys the English command words, but gets no question mark.
  const Case cases[] = {
      {"hello comma world", "en", "Hello, world"},
      {"hello, comma world", "en", "Hello, world"},
      {"he said quote hello unquote", "en", "He said \u201Chello\u201D"},
      {"he said open quote hello close quote", "en", "He said \u201Chello\u201D"},
      {"stop exclamation mark really question mark", "en", "Stop! Really?"},
      {"first semicolon then full stop done", "en", "First; then. Done"},
      {"Period.", "en", "Period."},
      {"the grace period ends", "en", "The grace period ends"},
      {"a trial period of ten days", "en", "A trial period of 10 days"},
      {"in which period of time", "en", "In which period of time"},
      {"we are done period", "en", "We are done."},
      {"that was it period then we left", "en", "That was it. Then we left"},
      {"wait! . and then", "en", "Wait! And then"},
      {"i have 3.5 apples", "en", "I have 3.5 apples"},
      {"meet me at 5 30", "en", "Meet me at 5:30"},
      {"example.com", "en", "Example. Com"},
      {"hello comma world", "sv", "Hello, world"},
      {"is it done", "sv", "Is it done"},
  };
  expect_rules(std::begin(cases), std::end(cases));
}

TEST(SpokenPunctuation, OtherLanguages) {
  // Spacing follows the language: French puts a narrow no-break space before the question mark and
  // inside its quotes. Spanish needs a mark at both ends, so the opening one is added at the start
  // of the sentence. The Hindi full stop is U+0964.
  const Case cases[] = {
      {"anführungszeichen oben Hallo anführungszeichen unten", "de", "\u201EHallo\u201C"},
      {"wir treffen uns um 7 15 komma gut", "de", "Wir treffen uns um 7:15, gut"},
      {"das ist gut punkt und dann", "de", "Das ist gut. Und dann"},
      {"der punkt ist klar", "de", "Der punkt ist klar"},
      {"vraiment point d'interrogation", "fr", "Vraiment\u202F?"},
      {"il dit ouvrez les guillemets bonjour fermez les guillemets", "fr",
       "Il dit \u00AB\u202Fbonjour\u202F\u00BB"},
      {"c'est fini point merci", "fr", "C'est fini. Merci"},
      {"le point de vue", "fr", "Le point de vue"},
      {"vienes hoy signo de interrogación", "es", "¿Vienes hoy?"},
      {"qué hora es", "es", "¿Qué hora es?"},
      {"hola punto y seguido adiós punto y aparte", "es", "Hola. Adiós."},
      {"genial signo de exclamación", "es", "¡Genial!"},
      {"va bene virgola grazie punto", "it", "Va bene, grazie."},
      {"goed vraagteken", "nl", "Goed?"},
      {"tudo bem ponto final obrigado", "pt", "Tudo bem. Obrigado"},
      {"dobrze przecinek dzięki kropka", "pl", "Dobrze, dzięki."},
      {"यह ठीक है पूर्ण विराम", "hi", "यह ठीक है\u0964"},
      {"क्या यह ठीक है", "hi", "क्या यह ठीक है"},
  };
  expect_rules(std::begin(cases), std::end(cases));
}

TEST(LayoutCommands, BreaksBulletsAndTheirGuard) {
  // A break swallows the comma or full stop before it, so "milk. bullet point eggs" leaves no dot
  // after "Milk". "a new line of products" is guarded and stays, while the Dutch row with "van"
  // after the command still breaks.
  const Case cases[] = {
      {"first item new line second item", "en", "First item\nSecond item"},
      {"milk. bullet point eggs", "en", "Milk\n- Eggs"},
      {"intro, new paragraph body", "en", "Intro\n\nBody"},
      {"a new line of products", "en", "A new line of products"},
      {"eerst nieuwe regel van", "nl", "Eerst\nVan"},
      {"hallo neue zeile welt", "de", "Hallo\nWelt"},
      {"bonjour à la ligne merci", "fr", "Bonjour\nMerci"},
  };
  expect_rules(std::begin(cases), std::end(cases));
}

TEST(QuestionMark, ByLanguage) {
  // The opening word must match whole, so "island" does not count as "is". Text that already ends
  // in a full stop keeps it, spaces at the end give way to the mark, and a leading quote is
  // skipped. A Spanish sentence that already has its opening mark does not get a second one.
  const Case cases[] = {
      {"Is it done", "en", "Is it done?"},
      {"is it done.", "en", "Is it done."},
      {"what time is it   ", "en", "What time is it?"},
      {"\"how are you", "en", "\"How are you?"},
      {"island trip", "en", "Island trip"},
      {"wie geht es dir", "de", "Wie geht es dir?"},
      {"pourquoi pas", "fr", "Pourquoi pas\u202F?"},
      {"quelqu'un vient", "fr", "Quelqu'un vient\u202F?"},
      {"dove sei", "it", "Dove sei?"},
      {"hoe gaat het", "nl", "Hoe gaat het?"},
      {"onde está", "pt", "Onde está?"},
      {"czy to działa", "pl", "Czy to działa?"},
      {"¿cómo estás", "es", "¿Cómo estás?"},
  };
  expect_rules(std::begin(cases), std::end(cases));
  // Two lines never get a mark.
  EXPECT_EQ(rules::add_question_mark("Is it\ndone", "en"), "Is it\ndone");
  // Blank text is returned with its spaces, although spaces after a real question are dropped.
  EXPECT_EQ(rules::add_question_mark("   ", "en"), "   ");
}

TEST(SpokenPunctuation, VerbatimKeepsPunctuationLayoutAndQuestions) {
  // Verbatim keeps "twenty five" and the filler "you know", yet commas, breaks and question marks
  // still apply. The first row gets no question mark because the break makes it two lines.
  const Case cases[] = {
      {"is it twenty five comma really new line yes", "en", "Is it twenty five, really\nYes"},
      {"can you you know do it", "en", "Can you you know do it?"},
  };
  expect_rules(std::begin(cases), std::end(cases), true);
}

}  // namespace
}  // namespace tivok::formatter
