// The limits on the user's dictionary and languages.
#include <gtest/gtest.h>

#include "tivok/dictionary.h"

namespace tivok {
namespace {

TEST(Dictionary, Snippets) {
  const std::string long_text(5000, 'x');
  // Trimmed, this trigger has 61 characters. The cut at 60 keeps one "ä", which makes 61 bytes; a
  // cut at 60 bytes would split that letter.
  const std::string long_trigger = "  " + std::string(59, 'a') + "ää  ";
  // A row needs a trigger that is not blank and a text that is not empty, so the first and third
  // rows go and three of five remain.
  const auto kept = normalize_snippets({
      {"   ", "only spaces"},
      {"  sig  ", " Best,\n Ana "},
      {"addr", ""},
      {"big", long_text},
      {long_trigger, "t"},
  });
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], (Snippet{"sig", " Best,\n Ana "})) << "the text is not trimmed";
  EXPECT_EQ(kept[1].text.size(), 4000u);
  EXPECT_EQ(kept[2].trigger, std::string(59, 'a') + "ä") << "60 characters, not bytes";

  std::vector<Snippet> many;
  for (int i = 0; i < 250; ++i) many.push_back({"t" + std::to_string(i), "x"});
  // If the blank row took one of the 200 places, the last trigger kept would be t198 instead of
  // t199.
  many.insert(many.begin(), {" ", "dropped rows do not count"});
  const auto capped = normalize_snippets(many);
  ASSERT_EQ(capped.size(), 200u);
  EXPECT_EQ(capped.back().trigger, "t199");
}

// Runs of blanks shrink to one, and the first of several equal phrases wins with its own capitals.
// "ÉCOLE" to "école" stays because only a pair that is identical, case included, is useless.
TEST(Dictionary, Replacements) {
  const auto kept = normalize_replacements({
      {"Tea  pot", "teapot"},
      {"tea pot", "Teapot"},         // the same phrase, lower-cased
      {"  same ", "same"},           // identical once normalised
      {"ÉCOLE", " école "},
      {"école", "x"},                // full Unicode lower-casing finds the duplicate
      {"\t", "nothing said"},
      {"nothing written", "   "},
      {std::string(70, 'f'), std::string(130, 't')},
  });
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], (Replacement{"Tea pot", "teapot"}));
  EXPECT_EQ(kept[1], (Replacement{"ÉCOLE", "école"}));
  EXPECT_EQ(kept[2], (Replacement{std::string(60, 'f'), std::string(120, 't')}));

  std::vector<Replacement> many;
  for (int i = 0; i < 600; ++i) many.push_back({"from " + std::to_string(i), "to"});
  const auto capped = normalize_replacements(many);
  ASSERT_EQ(capped.size(), 500u);
  EXPECT_EQ(capped.back().from, "from 499");
}

TEST(Dictionary, Languages) {
  // After lower-casing, the second "en" is a duplicate and "e1" is not made of letters alone.
  // "en", "de" and "eng" then fill the three places, so "fr" and "es" are cut.
  EXPECT_EQ(normalize_my_languages({"EN", " de ", "en", "eng", "e1", "fr", "es"}),
            (std::vector<std::string>{"en", "de", "eng"}));
  // Codes with a region are dropped, not shortened to their language.
  EXPECT_EQ(normalize_my_languages({"e", "engl", "zh-TW", "pt_BR", "éé", " FR"}), (std::vector<std::string>{"fr"}));
  EXPECT_TRUE(normalize_my_languages({}).empty());
}

TEST(Dictionary, OutputLanguagesAndTheFnKey) {
  // The check is exact, with no trimming or lower-casing, and the empty string passes.
  for (const char* ok : {"", "en", "de", "fr", "es", "it", "pt", "nl", "pl", "sv", "da", "fi", "cs", "el", "hi"})
    EXPECT_TRUE(is_output_language(ok)) << ok;
  for (const char* no : {"EN", "ja", " en", "en-US", "zh"}) EXPECT_FALSE(is_output_language(no)) << no;

  EXPECT_FALSE(bindings_use_fn({"ctrl+space", "alt+shift+d", "f5"}));
  // "fn" has to be a whole key of the binding; a longer key that begins with it does not count.
  EXPECT_FALSE(bindings_use_fn({"fnord", "ctrl+fn2"}));
  EXPECT_TRUE(bindings_use_fn({"ctrl+space", "fn"}));
  EXPECT_TRUE(bindings_use_fn({"Shift + FN"}));
  EXPECT_FALSE(bindings_use_fn({}));
}

}  // namespace
}  // namespace tivok
