// The passes after the formatter: British spelling, spoken code syntax, smart capitals.
#include <gtest/gtest.h>

#include "formatter/devsyntax.h"
#include "formatter/smartcap.h"
#include "formatter/spelling.h"

namespace tivok {
namespace {

// Shared by the spelling and code syntax tests, which both map one text to another without further
// settings.
struct Case {
  const char* text;
  const char* expected;
};

// A word stays unchanged when it touches #, @, /, \, _, a hyphen or an apostrophe, since it may
// then be part of a name or path. A full stop protects it when more text follows directly, as in
// "color.js", but not at the end of a sentence, as in "this color.".
TEST(BritishSpelling, WordsOutsideProtectedContexts) {
  // The replacement follows the case of the original: all capitals, a first capital or lower case.
  // A mixed form such as "cOLOR" falls back to lower case.
  const Case cases[] = {
      {"The Theater center", "The Theatre centre"},
      {"#color @color color/red color_name color.js", "#color @color color/red color_name color.js"},
      {"a\\color color\\b", "a\\color color\\b"},
      {"I like this color.", "I like this colour."},
      {"re-color", "re-color"},
      {"Colors!", "Colours!"},
      {"COLOR cOLOR Color color", "COLOUR colour Colour colour"},
      {"color's", "color's"},
      {"We organize, then prioritizations and recognized realizations.",
       "We organise, then prioritisations and recognised realisations."},
      {"analyze2 gray", "analyse2 grey"},
      {"Ünïcode flavor café", "Ünïcode flavour café"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(spelling::apply_british_spelling(c.text), c.expected) << c.text;
}

// The exact size makes this test fail when an entry is added or lost, so the number has to change
// together with the table.
TEST(BritishSpelling, MapHas415Entries) {
  const auto& map = spelling::british_spellings();
  EXPECT_EQ(map.size(), 415u);
  EXPECT_EQ(map.at("whiskey"), "whisky");
  EXPECT_EQ(map.at("verbalizations"), "verbalisations");
}

// A case style joins the words that follow until "stop case", "end case", a punctuation mark, a
// spoken symbol or the end of the text. At most six words are joined: "camel case a b c d e f g"
// gives "aBCDEF g".
TEST(SpokenCodeSyntax, CaseStylesAndSymbols) {
  // Longer phrases must win over the shorter ones inside them: "not equals" over "equals", and
  // "screaming snake case" over "snake case". A style with no words to join stays as text while
  // the symbol after it is still replaced, hence "camel case(".
  const Case cases[] = {
      {"camel case get user name stop case please", "getUserName please"},
      {"snake case user id equals five", "user_id = five"},
      {"constant case max retry count", "MAX_RETRY_COUNT"},
      {"screaming snake case max size", "MAX_SIZE"},
      {"dash case main menu", "main-menu"},
      {"kebab case main menu end case", "main-menu"},
      {"pascal case user, then", "User, then"},
      {"camel case a b c d e f g", "aBCDEF g"},
      {"Camel Case Get Name", "getName"},
      {"camel case open paren", "camel case("},
      {"print open paren name close paren", "print(name)"},
      {"x not equals y", "x != y"},
      {"a equals equals b", "a == b"},
      {"a triple equals b", "a === b"},
      {"items open bracket zero close bracket", "items[zero]"},
      {"f fat arrow open brace close brace", "f => { }"},
      {"p thin arrow next", "p -> next"},
      {"my underscore var", "my_var"},
      {"say \u201Chi\u201D", "say \"hi\""},
      {"equalsign equalsx", "equalsign equalsx"},
      {"nothing  to   change", "nothing  to   change"},
  };
  for (const auto& c : cases) EXPECT_EQ(devsyntax::apply_spoken_code_syntax(c.text), c.expected) << c.text;
}

TEST(SpokenCodeSyntax, TerminalAndEditorApplications) {
  // Both macOS bundle identifiers and Linux program names are accepted.
  for (const char* id : {"com.apple.Terminal", "com.microsoft.VSCode", "com.todesktop.230313mzl4w4u92",
                         "com.jetbrains.intellij", "com.vscodium.codium", "gnome-terminal-server", "Alacritty",
                         "code", "jetbrains-idea"})
    EXPECT_TRUE(devsyntax::is_terminal_app(id)) << id;
  // Matching depends on case, so "com.apple.terminal" fails where "com.apple.Terminal" passes. The
  // bare "com.jetbrains" fails too, because the vendor prefix needs a product after it.
  for (const char* id : {"com.apple.TextEdit", "com.apple.terminal", "gedit", "firefox", "", "com.jetbrains"})
    EXPECT_FALSE(devsyntax::is_terminal_app(id)) << id;
}

// Stands in for the real caret reader, so a test decides what the focused field contains.
class FieldReader : public smartcap::CaretContextProvider {
 public:
  // Empty until a test sets it, which is how a reader reports that no caret context is available.
  std::optional<smartcap::CaretContext> context;
  std::optional<smartcap::CaretContext> read() override { return context; }
};

// The last character before the caret, ignoring spaces, decides. After a letter, digit, comma,
// hyphen or closing bracket the sentence goes on and an ordinary first word loses its capital.
// After a full stop, an opening bracket or quote, an ellipsis or nothing at all it keeps it. "I",
// "Paris", "NASA" and "McDonald" keep their capitals even in mid-sentence.
TEST(SmartCapitalisation, FirstWordFollowsTheCaretContext) {
  struct Ctx {
    const char* field;
    const char* text;
    const char* expected;
  } cases[] = {
      {"I think ", "The results are in.", "the results are in."},
      {"I think ", "Paris is lovely.", "Paris is lovely."},
      {"Done. ", "The end.", "The end."},
      {"Done.\n", "The end.", "The end."},
      {"see (", "The end.", "The end."},
      {"see \u201C", "The end.", "The end."},
      {"see \u2026", "The end.", "The end."},
      {"one,", "The end.", "the end."},
      {"one -", "The end.", "the end."},
      {"(one) \t", "The end.", "the end."},
      {"so ", "I will call.", "I will call."},
      {"and ", "It's fine.", "it's fine."},
      {"and ", "It\u2019s fine.", "It\u2019s fine."},
      {"and ", "NASA called.", "NASA called."},
      {"and ", "McDonald called.", "McDonald called."},
      {"tag #", "The end.", "The end."},
      {"", "The end.", "The end."},
      {"   ", "The end.", "The end."},
      {"café ", "Thanks!", "thanks!"},
      {"x2 ", "Maybe.", "maybe."},
  };
  for (const auto& c : cases) {
    // Asks for far more characters than any of the fields holds, which puts the caret behind the
    // whole field.
    const auto units = static_cast<int64_t>(smartcap::utf16_offset(c.field, 1 << 20));
    EXPECT_EQ(smartcap::capitalize_for_context(c.text, c.field, units, 0), c.expected) << c.field;
  }
}

// Caret and selection are counted in UTF-16 units, while the field is a UTF-8 string, so a
// character outside the basic plane shifts the positions after it by one.
TEST(SmartCapitalisation, SelectionsAndCharactersOutsideTheBasicPlane) {
  // The caret sits after "and " (a selection of "🎉 x" follows); the emoji before it counts two units.
  const std::string field = "\U0001F600 and \U0001F389 x";
  const int64_t caret_chars = 6;  // 😀, space, a, n, d, space
  // Six characters make seven units, because 😀 counts twice.
  const int64_t caret = smartcap::utf16_offset(field, caret_chars);
  EXPECT_EQ(caret, 7);
  // The selection of 3 units covers 🎉 (two) and the space after it. Only the text before the caret
  // is looked at, so the word "and" decides.
  EXPECT_EQ(smartcap::capitalize_for_context("The end.", field, caret, 3), "the end.");
  // One unit short of the caret ends the context at "and" without its space: still mid-sentence.
  EXPECT_EQ(smartcap::capitalize_for_context("The end.", field, caret - 1, 0), "the end.");
  // Just after the emoji before "x" the last character is 🎉, which decides nothing.
  EXPECT_EQ(smartcap::capitalize_for_context("The end.", field, smartcap::utf16_offset(field, 7), 0), "The end.");
  // A negative caret or selection length gives no usable context, and the text comes back
  // unchanged.
  EXPECT_EQ(smartcap::capitalize_for_context("The end.", field, -1, 0), "The end.");
  EXPECT_EQ(smartcap::capitalize_for_context("The end.", field, 3, -2), "The end.");

  FieldReader reader;
  EXPECT_EQ(smartcap::apply_smart_capitalization("The end.", reader), "The end.");
  // The caret at 8 is the end of "so then ", which has eight units, with nothing selected.
  reader.context = smartcap::CaretContext{"so then ", 8, 0};
  EXPECT_EQ(smartcap::apply_smart_capitalization("The end.", reader), "the end.");
}

}  // namespace
}  // namespace tivok
