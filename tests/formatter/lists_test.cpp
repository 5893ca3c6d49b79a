// Lists dictated as running speech become numbered or bulleted lists.
#include <gtest/gtest.h>

#include "formatter/ordinals.h"
#include "formatter/rules.h"

namespace tivok::formatter {
namespace {

// Checks that dictated lists are laid out line by line: ordinal markers give numbered lists, and a
// named list followed by its items gives bullets. This struct is shared by the three table tests,
// which run the two formatters on their own and then the whole rules pass, where number conversion
// and capitals also come into play. Text that does not qualify as a list must come back unchanged,
// so those cases repeat the input as the expected text.
struct Case {
  const char* language;
  const char* text;
  const char* expected;
};

// The words before the first marker become a heading that ends in a colon, as "Plan -" turns into
// "Plan:". Each item runs up to the next marker and loses joining words at its edges, so "primo
// latte e," gives "Latte". A sentence after the last item moves to a paragraph of its own. One
// item that cleans to nothing cancels the whole list, since dropping it would shift the numbering.
// English ordinals are left alone here.
TEST(OrdinalLists, ThreeMarkersInOrderMakeANumberedList) {
  const Case cases[] = {
      {"it",
       "Devo fare tre cose: primo comprare il pane, secondo pagare le bollette e terzo chiamare il medico.",
       "Devo fare tre cose:\n1. Comprare il pane\n2. Pagare le bollette\n3. Chiamare il medico"},
      {"it", "primo latte e, secondo caffè, terzo pane. Poi basta.",
       "1. Latte\n2. Caffè\n3. Pane\n\nPoi basta."},
      {"it", "in primo luogo ordine, in secondo luogo pulizia, in terzo luogo calma, quarto riposo",
       "1. Ordine\n2. Pulizia\n3. Calma\n4. Riposo"},
      {"nl", "Plan - eerst boodschappen doen, dan koken en tot slot afwassen.",
       "Plan:\n1. Boodschappen doen\n2. Koken\n3. Afwassen"},
      {"pt", "Em primeiro lugar, café; em segundo lugar, pão; em terceiro lugar, leite",
       "1. Café\n2. Pão\n3. Leite"},
      {"pl", "Lista: po pierwsze chleb, po drugie mleko oraz po trzecie ser! Dzięki",
       "Lista:\n1. Chleb\n2. Mleko\n3. Ser\n\nDzięki"},
      // Two markers only.
      {"it", "primo il pane, secondo il latte", "primo il pane, secondo il latte"},
      // Out of order: after "primo" no "secondo" follows.
      {"it", "secondo me primo pane terzo latte", "secondo me primo pane terzo latte"},
      // An item that cleans to nothing.
      {"it", "primo, secondo terzo pane", "primo, secondo terzo pane"},
      // A numbered list is already there.
      {"it", "Ecco:\n1. primo a secondo b terzo c", "Ecco:\n1. primo a secondo b terzo c"},
      {"en", "first a, second b, third c", "first a, second b, third c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ordinals::format_ordinal_list(c.text, c.language), c.expected) << c.language << ": " << c.text;
}

// The linking word after the name ("is", "includes", "ist") gives way to a colon, and a sentence
// before the name becomes its own paragraph. The items end with their sentence, so "Thanks."
// follows after a blank line. In Hindi the verb comes last, which is why "है" stays with the final
// item. Any bullet line already in the text stops the formatting, even when it belongs to another
// list.
TEST(NamedLists, AListNameWithTwoOrMoreItemsBecomesBullets) {
  const Case cases[] = {
      {"en", "I went shopping. My grocery list is milk, eggs and bread. Thanks.",
       "I went shopping.\n\nMy grocery list:\n- Milk\n- Eggs\n- Bread\n\nThanks."},
      {"en", "my grocery list is milk", "my grocery list is milk"},
      {"en", "shopping list: milk, eggs", "Shopping list:\n- Milk\n- Eggs"},
      {"en", "my to-do list includes call mom and also pay rent", "My to-do list:\n- Call mom\n- Pay rent"},
      {"es", "lista de la compra: leche, huevos y pan", "Lista de la compra:\n- Leche\n- Huevos\n- Pan"},
      {"de", "Meine Einkaufsliste ist Milch, Eier und Brot", "Meine Einkaufsliste:\n- Milch\n- Eier\n- Brot"},
      {"it", "la lista della spesa è latte, uova e pane", "La lista della spesa:\n- Latte\n- Uova\n- Pane"},
      {"nl", "boodschappenlijst: melk, eieren en brood", "Boodschappenlijst:\n- Melk\n- Eieren\n- Brood"},
      {"pl", "lista zakupów: mleko, jajka i chleb", "Lista zakupów:\n- Mleko\n- Jajka\n- Chleb"},
      {"hi", "मेरी खरीदारी की सूची दूध, अंडे और ब्रेड है।", "मेरी खरीदारी की सूची:\n- दूध\n- अंडे\n- ब्रेड है"},
      {"hi", "आज बाज़ार जाना है। मेरी खरीदारी की सूची दूध, अंडे और ब्रेड है।",
       "आज बाज़ार जाना है।\n\nमेरी खरीदारी की सूची:\n- दूध\n- अंडे\n- ब्रेड है"},
      {"en", "Note:\n- keep\nshopping list: a, b", "Note:\n- keep\nshopping list: a, b"},
      {"en", "no list here, just words", "no list here, just words"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rules::format_named_list(c.text, c.language), c.expected) << c.language << ": " << c.text;
}

TEST(NamedLists, ItemCleaning) {
  // Only the joining word and the outer spaces go. The item keeps its small letter here, so the
  // capitals in the finished lists come from a later step.
  EXPECT_EQ(rules::clean_list_item("  and milk "), "milk");
  EXPECT_EQ(rules::clean_list_item("फिर दूध"), "दूध");
  // A joining word counts only as a whole word; matching the bare prefix "and" would cut this to
  // "roid".
  EXPECT_EQ(rules::clean_list_item("android"), "android");
  // A blank item gives no value instead of an empty string, which lets a caller tell that nothing
  // is left.
  EXPECT_EQ(rules::clean_list_item(" \t"), std::nullopt);
}

// Markers must be found without any punctuation, as in the first case. Small numbers stay words
// ("tre cose", "Vijf peren") while larger ones become figures, such as "dwa tysiące" to 2000. The
// Portuguese case depends on order: the items are split before number words are joined, or "vinte
// e dois" would become 22 and stay one item.
TEST(ListsInTheRulesPass, EndToEnd) {
  const Case cases[] = {
      {"it", "devo fare tre cose primo comprare venti uova secondo pagare e terzo chiamare",
       "Devo fare tre cose:\n1. Comprare 20 uova\n2. Pagare\n3. Chiamare"},
      // " e " separates the items, so "vinte e dois" splits as well.
      {"pt", "a minha lista de compras é arroz, feijão, trinta ovos e vinte e dois pães",
       "A minha lista de compras:\n- Arroz\n- Feijão\n- 30 ovos\n- 20\n- Dois pães"},
      {"nl", "eerst koop ik tweeëntwintig appels, dan vijf peren en tot slot honderd pruimen",
       "1. Koop ik 22 appels\n2. Vijf peren\n3. 100 pruimen"},
      {"pl", "po pierwsze kupić dwanaście jajek, po drugie zapłacić dwa tysiące złotych, po trzecie zadzwonić. dzięki",
       "1. Kupić 12 jajek\n2. Zapłacić 2000 złotych\n3. Zadzwonić\n\nDzięki"},
      // "to" is no copula of the list name: it stays with the first item.
      {"pl", "moja lista zakupów to chleb, mleko i ser", "Moja lista zakupów:\n- To chleb\n- Mleko\n- Ser"},
      {"hi", "मेरी खरीदारी की सूची पच्चीस अंडे, दो सौ ग्राम पनीर और दूध है। धन्यवाद",
       "मेरी खरीदारी की सूची:\n- 25 अंडे\n- 200 ग्राम पनीर\n- दूध है\n\nधन्यवाद"},
  };
  // The last argument, false, turns on lists and figures. With true, as in the check after this
  // loop, the sentence still gets its capital letter but "venti" and the ordinals stay in place.
  for (const auto& c : cases)
    EXPECT_EQ(rules::apply_rules(c.text, c.language, false), c.expected) << c.language << ": " << c.text;
  // Verbatim keeps lists and numbers as spoken.
  EXPECT_EQ(rules::apply_rules("primo a secondo b terzo venti", "it", true), "Primo a secondo b terzo venti");
}

}  // namespace
}  // namespace tivok::formatter
