/*
 * Holds, for each language, the phrases dictated for punctuation with the text that replaces them,
 * and the full-stop word with the contexts that make it an ordinary noun. Two selectors choose a
 * table by language code. The order of rows matters: spoken_punctuation applies them from top to
 * bottom, each to the result of the one before, so a phrase that contains another must come first.
 * The full-stop word is tried only after all the rows.
 */
#include "formatter/spoken_marks.h"

#include <string>

namespace tivok::formatter::rules {
namespace {

// The narrow no-break space that French sets before these marks and inside its quotation marks.
// Being a literal, it joins the string next to it.
#define NNBSP "\u202F"

// An opening quote begins with a space because the match swallows the one before the phrase. That
// space also makes language_patterns swallow the blanks after it: "said open quote hello" becomes
// "said “hello". "period" has no row, since it can be a noun and goes through kStopEn.
const std::vector<SpokenMark> kEn = {
    {"question mark", "?"},
    {"exclamation point|exclamation mark", "!"},
    {"semicolon", ";"},
    {"full stop", "."},
    {"comma", ","},
    {"open quote|begin quote", " \u201C"},
    {"end quote|close quote|unquote", "\u201D"},
};
// The closing mark is U+201C, the character that opens a quotation in English; German pairs it
// with the low U+201E.
const std::vector<SpokenMark> kDe = {
    {"fragezeichen", "?"},
    {"ausrufezeichen", "!"},
    {"doppelpunkt", ":"},
    {"semikolon", ";"},
    {"komma", ","},
    {"anführungszeichen oben|anführungszeichen auf", " \u201E"},
    {"anführungszeichen unten|anführungszeichen zu", "\u201C"},
};
// "point-virgule" stands above "virgule", which would otherwise leave "point," behind.
const std::vector<SpokenMark> kFr = {
    {"point d'interrogation", NNBSP "?"},
    {"point d'exclamation", NNBSP "!"},
    {"point-virgule|point virgule", NNBSP ";"},
    {"deux-points|deux points", NNBSP ":"},
    {"virgule", ","},
    {"ouvrez les guillemets|ouvrir les guillemets", " \u00AB" NNBSP},
    {"fermez les guillemets|fermer les guillemets", NNBSP "\u00BB"},
};
// "punto y coma" has to precede "coma", and the longer "punto" phrases are used up here before the
// single word is tested. Forms without accents are listed beside the accented ones.
const std::vector<SpokenMark> kEs = {
    {"punto y aparte", ".\n"},
    {"punto y seguido", "."},
    {"punto y coma", ";"},
    {"signo de interrogación|signo de interrogacion", "?"},
    {"signo de exclamación|signo de exclamacion", "!"},
    {"dos puntos", ":"},
    {"coma", ","},
    {"abre comillas|abrir comillas", " \u201C"},
    {"cierra comillas|cerrar comillas", "\u201D"},
};
const std::vector<SpokenMark> kIt = {
    {"punto interrogativo", "?"},
    {"punto esclamativo", "!"},
    {"punto e virgola", ";"},
    {"due punti", ":"},
    {"virgola", ","},
    {"apri virgolette|aprire le virgolette", " \u00AB"},
    {"chiudi virgolette|chiudere le virgolette", "\u00BB"},
};
// "dubbele punt" becomes a colon here, before the rule for "punt" could turn its second half into
// a full stop.
const std::vector<SpokenMark> kNl = {
    {"vraagteken", "?"},
    {"uitroepteken", "!"},
    {"puntkomma", ";"},
    {"dubbele punt", ":"},
    {"komma", ","},
    {"aanhalingstekens openen|open aanhalingstekens", " \u201C"},
    {"aanhalingstekens sluiten|sluit aanhalingstekens", "\u201D"},
};
// Without the row for "ponto final", the later rule for "ponto" would leave "final" standing after
// the stop.
const std::vector<SpokenMark> kPt = {
    {"ponto de interrogação|ponto de interrogacao", "?"},
    {"ponto de exclamação|ponto de exclamacao", "!"},
    {"ponto e vírgula|ponto e virgula", ";"},
    {"dois pontos", ":"},
    {"ponto final", "."},
    {"vírgula|virgula", ","},
    {"abrir aspas|abre aspas", " \u201C"},
    {"fechar aspas|fecha aspas", "\u201D"},
};
const std::vector<SpokenMark> kPl = {
    {"znak zapytania|pytajnik", "?"},
    {"wykrzyknik|znak wykrzyknika", "!"},
    {"średnik|srednik", ";"},
    {"dwukropek", ":"},
    {"przecinek", ","},
    {"otwórz cudzysłów|otworz cudzyslow", " \u201E"},
    {"zamknij cudzysłów|zamknij cudzyslow", "\u201D"},
};
// The danda (U+0964) is the full stop here, as Hindi has no separate full-stop word. Among
// alternatives the longer form comes first, or its last word would be left over; for the same
// reason "सेमी कोलन" is handled above "कोलन".
const std::vector<SpokenMark> kHi = {
    {"पूर्ण विराम|पूर्णविराम|फुल स्टॉप|फुलस्टॉप", "\u0964"},
    {"प्रश्न चिह्न|प्रश्नचिह्न|प्रश्न चिन्ह|प्रश्नवाचक चिह्न|क्वेश्चन मार्क", "?"},
    {"विस्मयादिबोधक चिह्न|विस्मयादिबोधक|एक्सक्लेमेशन मार्क|एक्सक्लेमेशन पॉइंट", "!"},
    {"अर्धविराम|अर्द्धविराम|सेमीकोलन|सेमी कोलन", ";"},
    {"अल्पविराम|कॉमा|कोमा", ","},
    {"कोलन|द्विबिंदु", ":"},
};

// "trial period" and "period of" keep the word, while "we are done period" ends in a stop. The
// words in the list are lower case because the preceding word is lowered before the comparison.
const FullStopWord kStopEn = {"period", "^\\s*(of)\\b",
                              {"the", "a", "this", "that", "trial", "grace", "time", "billing", "notice", "waiting",
                               "cooling", "probation", "holiday", "reporting", "free", "my", "your", "our", "each",
                               "every", "same", "long", "short"}};
const FullStopWord kStopDe = {
    "punkt", "^\\s*(von)\\b",
    {"der", "den", "dem", "des", "ein", "einen", "einem", "diesen", "dieser", "jeden", "wichtiger", "letzter"}};
// The complement pattern keeps phrases such as "point d'appui" and "point de vue".
const FullStopWord kStopFr = {
    "point", "^\\s*(d'|de\\b|du\\b|sur\\b)",
    {"le", "un", "ce", "du", "au", "bon", "petit", "mon", "ton", "son", "notre", "votre", "leur", "chaque"}};
const FullStopWord kStopEs = {"punto", "^\\s*(de\\b|del\\b)",
                              {"el", "un", "este", "ese", "al", "del", "buen", "mi", "tu", "su", "cada", "otro"}};
const FullStopWord kStopIt = {"punto", "^\\s*(di\\b|del\\b|della\\b|dello\\b|dei\\b|delle\\b)",
                              {"il", "un", "uno", "questo", "quel", "quello", "buon", "mio", "tuo", "suo", "ogni",
                               "altro", "nostro", "vostro", "al", "del", "dal", "nel", "sul"}};
const FullStopWord kStopNl = {"punt", "^\\s*(van)\\b",
                              {"het", "een", "dit", "dat", "elk", "ieder", "goed", "ander", "mijn", "jouw", "zijn",
                               "haar", "ons", "belangrijk", "belangrijke", "laatste", "zwakke", "sterke"}};
const FullStopWord kStopPt = {"ponto", "^\\s*(de\\b|do\\b|da\\b)",
                              {"o", "um", "este", "esse", "aquele", "bom", "meu", "teu", "seu", "cada", "outro",
                               "nosso", "vosso", "do", "no", "ao", "pelo"}};
// "kropka nad i", the dot on the i, keeps its word through the complement pattern.
const FullStopWord kStopPl = {
    "kropka", "^\\s*(nad)\\b",
    {"ta", "jedna", "ostatnia", "czerwona", "czarna", "mała", "duża", "każda", "jakaś", "tamta"}};
// With an empty word, language_patterns builds no stop pattern.
const FullStopWord kStopNone = {"", "", {}};

}  // namespace

// A new language needs a line here, one in full_stop_word and its code in kTableLanguages; without
// the last, its patterns would be built from the English tables.
const std::vector<SpokenMark>& spoken_marks(std::string_view language) {
  if (language == "de") return kDe;
  if (language == "fr") return kFr;
  if (language == "es") return kEs;
  if (language == "it") return kIt;
  if (language == "nl") return kNl;
  if (language == "pt") return kPt;
  if (language == "pl") return kPl;
  if (language == "hi") return kHi;
  return kEn;
}

const FullStopWord& full_stop_word(std::string_view language) {
  if (language == "de") return kStopDe;
  if (language == "fr") return kStopFr;
  if (language == "es") return kStopEs;
  if (language == "it") return kStopIt;
  if (language == "nl") return kStopNl;
  if (language == "pt") return kStopPt;
  if (language == "pl") return kStopPl;
  if (language == "hi") return kStopNone;
  return kStopEn;
}

}  // namespace tivok::formatter::rules
