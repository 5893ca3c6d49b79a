// The tray's labels: every language complete in the table's conventions, and the fallbacks from a
// locale tag to an entry.
#include <gtest/gtest.h>

#include <set>

#include "tray/tray_i18n.h"

namespace tivok {
namespace {

// at() throws for a key the table lacks, so a missing language fails the test instead of being
// compared as an empty entry.
const TrayStrings& entry(const std::string& key) { return build_tray_translations().at(key); }

// Lists the labels by hand because a struct cannot be looped over. A label added to TrayStrings
// has to be added here too, or the check for empty texts passes over it.
std::vector<std::string> fields(const TrayStrings& s) {
  return {s.cancel, s.check_updates, s.copy_last_transcript, s.record_memo, s.stop_memo,
          s.model,  s.quit,          s.secure_input_warning, s.settings,    s.unload_model};
}

TEST(TrayLabels, EveryLanguageHasTenLabelsInTheTablesConventions) {
  const auto& table = build_tray_translations();
  const std::vector<std::string> keys = {"ar", "bg", "ca", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "he",
                                         "hi", "hr", "hu", "id", "it", "ja", "ko", "lt", "lv", "mt", "nb", "ne", "nl",
                                         "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "zh", "zh-TW"};
  // The keys are distinct, so equal sizes together with the lookup of each key below also rule out
  // extra entries in the table.
  ASSERT_EQ(table.size(), keys.size());
  // Languages that translate the feature name in the warning. The check below is an equality: a
  // language listed here must not contain "Secure Input", and an unlisted one must.
  const std::set<std::string> translated_feature = {"ca", "el", "fi", "hu", "lt", "nb", "sk"};
  const TrayStrings& en = entry("en");
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(table.count(key));
    const TrayStrings& s = entry(key);
    for (const auto& f : fields(s)) EXPECT_FALSE(f.empty());
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(s.secure_input_warning.rfind("⚠ ", 0), 0u);
    EXPECT_EQ(s.secure_input_warning.find("Secure Input") != std::string::npos, !translated_feature.count(key));
    for (const std::string& opener : {s.check_updates, s.settings}) {
      if (key == "ja") {
        // A text ending in " …" also ends in "…"; the second condition is what refuses the space.
        EXPECT_TRUE(opener.ends_with("…") && !opener.ends_with(" …")) << opener;
      } else if (key == "nb") {
        EXPECT_TRUE(opener.ends_with(" …")) << opener;
      } else if (key == "ar") {
        EXPECT_EQ(opener.rfind("...", 0), 0u) << opener;
      } else {
        EXPECT_TRUE(opener.ends_with("...")) << opener;
      }
    }
    // Our own translations: no entry but English reads like the English one throughout.
    if (key != "en") EXPECT_NE(s.copy_last_transcript, en.copy_last_transcript);
  }
  // The initialisers are positional and follow the member order of TrayStrings. Reordering its
  // members would still compile but pair texts with the wrong labels.
  EXPECT_EQ(en, (TrayStrings{"Cancel", "Check for Updates...", "Copy Last Transcript", "Record Voice Memo",
                             "Stop Voice Memo", "Model", "Quit", "⚠ Shortcuts blocked by Secure Input", "Settings...",
                             "Unload Model"}));
  EXPECT_EQ(entry("de").secure_input_warning, "⚠ Tastenkürzel durch Secure Input blockiert");
  EXPECT_EQ(entry("zh").copy_last_transcript, "复制最新转录");
  EXPECT_EQ(entry("zh-TW").quit, "結束");
}

TEST(TrayLabels, LocaleTagsFallBackToTheirEntry) {
  // A script subtag outranks the region: "zh-Hant-CN" gives "zh-TW" although "zh-CN" gives "zh".
  // An absent tag and an empty one are separate inputs, and both end at English.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"de", "de"},       {"DE", "de"},          {"de-AT", "de"},        {"de_CH", "de"},     {"zh", "zh"},
      {"zh-CN", "zh"},    {"zh-Hans", "zh"},     {"zh-SG", "zh"},        {"zh-TW", "zh-TW"},  {"zh_TW", "zh-TW"},
      {"zh-tw", "zh-TW"}, {"ZH-TW", "zh-TW"},    {"zh-HK", "zh-TW"},     {"zh-MO", "zh-TW"},  {"zh-Hant", "zh-TW"},
      {"zh-Hant-CN", "zh-TW"}, {"zh-Hans-HK", "zh"}, {"yue", "zh-TW"},  {"yue-HK", "zh-TW"}, {"yue-Hans", "zh"},
      {"pt-BR", "pt"},    {"nb-NO", "nb"},       {"no", "en"},           {"sr", "en"},        {"xx", "en"},
      {"", "en"},         {std::nullopt, "en"},
  };
  for (const auto& [tag, key] : cases) {
    SCOPED_TRACE(tag.value_or("(absent)"));
    EXPECT_EQ(tray_label(tag), entry(key));
  }
}

}  // namespace
}  // namespace tivok
