// The backend's texts, looked up in the interface's real translation documents.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "notify/notify.h"
#include "notify/translate.h"

namespace tivok {
namespace {

using nlohmann::json;

// The text at `key` in the interface's own document of `locale`, read from the source tree.
std::string source_text(const std::string& locale, const std::string& key) {
  // Reads the file that the interface itself uses, so the expected texts follow it when the
  // wording changes. If the document cannot be opened, the parse throws and the test fails.
  std::ifstream in(std::string(TIVOK_SOURCE_DIR) + "/ui/src/i18n/locales/" + locale + "/translation.json");
  json doc = json::parse(in);
  // Turns a dotted key into a JSON pointer: "tray.quit" becomes "/tray/quit".
  json::json_pointer at("/" + [&] {
    std::string p = key;
    std::replace(p.begin(), p.end(), '.', '/');
    return p;
  }());
  // A missing key gives an empty string, which the tests use to assert that a text is there or is
  // not. A key that names an object makes get() throw.
  return doc.contains(at) ? doc[at].get<std::string>() : std::string();
}

// Candidates are listed in the order they are tried, and English closes each list. A dash and an
// underscore separate alike. Traditional Chinese, told by Hant, TW, HK or MO, tries zh-TW before
// zh, while CN and Hans go to zh directly.
TEST(Translate, LocaleResolution) {
  struct Case {
    const char* language;
    std::vector<std::string> candidates;
  } cases[] = {
      {"de", {"de", "de", "en"}},  // exact, then the language part
      {"de-AT", {"de", "en"}},
      {"de_AT", {"de", "en"}},
      {"fr-CA", {"fr", "en"}},
      {"zh-Hant", {"zh-TW", "zh", "en"}},
      {"zh-TW", {"zh-TW", "zh", "en"}},
      {"zh-HK", {"zh-TW", "zh", "en"}},
      {"zh_MO", {"zh-TW", "zh", "en"}},
      {"zh-Hant-TW", {"zh-TW", "zh", "en"}},
      {"zh", {"zh", "zh", "en"}},
      {"zh-CN", {"zh", "en"}},
      {"zh-Hans", {"zh", "en"}},
      {"pt-BR", {"pt", "en"}},
      {"sw", {"en"}},
      {"", {"en"}},
      {"EN", {"en", "en", "en"}},
      {"sl", {"sl", "sl", "en"}},
      {"et-EE", {"et", "en"}},
      {"mt_MT", {"mt", "en"}},
  };
  // Repeats are part of the expected result: "EN" matches exactly once lowered, again as the
  // language part, and then comes the English fallback, which makes three times "en".
  for (const auto& c : cases) EXPECT_EQ(locale_candidates(c.language), c.candidates) << c.language;
}

TEST(Translate, TextsComeFromTheInterfaceDocuments) {
  struct Case {
    const char* language;
    const char* document;
  } cases[] = {{"de", "de"},      {"de-AT", "de"}, {"fr-CA", "fr"}, {"zh-Hant", "zh-TW"}, {"zh_HK", "zh-TW"},
               {"zh-Hans", "zh"}, {"pt-BR", "pt"}, {"sw", "en"},    {"", "en"},           {"ar", "ar"}};
  // Checks the resolution from end to end, with the text each tag yields compared to the document
  // it should come from.
  for (const auto& c : cases) {
    const std::string want = source_text(c.document, "tray.quit");
    // translate() answers an unknown key with the key itself, so an empty expectation would point
    // at the document and not at the lookup.
    ASSERT_FALSE(want.empty()) << c.document;
    EXPECT_EQ(translate(c.language, "tray.quit"), want) << c.language;
  }
  // Were the texts equal in these documents, the loop above could not tell which one had been
  // read.
  EXPECT_NE(translate("de", "tray.quit"), translate("en", "tray.quit"));
  EXPECT_NE(translate("zh-TW", "tray.quit"), translate("zh", "tray.quit"));
}

TEST(Translate, MissingTextsFallBackToEnglishThenToTheKey) {
  // A plural form the Japanese document does not have.
  ASSERT_TRUE(source_text("ja", "stats.saved.value_one").empty());
  // The English text found in place of the missing one still gets its parameters filled.
  EXPECT_EQ(translate("ja", "stats.saved.value_one", {{"count", "1"}}), "1 minute");
  // With no text in either document the key is returned, so the gap is visible on screen instead
  // of blank.
  EXPECT_EQ(translate("de", "no.such.key"), "no.such.key");
  EXPECT_EQ(translate("de", "tray"), "tray") << "an object is not a text";
  // The path runs on below a text, where there is nothing to descend into; this too ends at the
  // key.
  EXPECT_EQ(translate("de", "tray.quit.more"), "tray.quit.more");
  EXPECT_EQ(translate("de", ""), "");
}

TEST(Translate, PlaceholdersAreFilledOnce) {
  const std::string en = source_text("en", "secureInput.blockedWithCulprit_other");
  // Makes sure that both placeholders are in the source, or the check that no braces remain would
  // pass without anything having been filled.
  ASSERT_NE(en.find("{{name}}"), std::string::npos);
  ASSERT_NE(en.find("{{count}}"), std::string::npos);
  const std::string filled = translate("en", "secureInput.blockedWithCulprit_other", {{"count", "3"}, {"name", "Zoom"}});
  EXPECT_EQ(filled.find("{{"), std::string::npos) << filled;
  EXPECT_NE(filled.find("Zoom"), std::string::npos);
  EXPECT_NE(filled.find('3'), std::string::npos);

  // A name that occurs twice is filled in both places.
  EXPECT_EQ(fill_placeholders("{{words}} words across {{days}} days, {{words}}!", {{"words", "120"}, {"days", "3"}}),
            "120 words across 3 days, 120!");
  // Inserted values are not scanned again: {{other}} has a value of its own here and still stays
  // as it came in with the word.
  EXPECT_EQ(fill_placeholders("Add \"{{word}}\"?", {{"word", "{{word}} and {{other}}"}, {"other", "x"}}),
            "Add \"{{word}} and {{other}}\"?");
  // A placeholder without a value is left as written.
  EXPECT_EQ(fill_placeholders("left {{missing}} and {{word}}", {{"word", "w"}}), "left {{missing}} and w");
  // Of three opening braces the inner two belong to the placeholder, so one remains on each side.
  // The name that is never closed stays untouched.
  EXPECT_EQ(fill_placeholders("{{{word}}} {{word", {{"word", "w"}}), "{w} {{word");
  EXPECT_EQ(fill_placeholders("no placeholders", {{"unused", "x"}}), "no placeholders");
}

TEST(Translate, NotificationTextsInEnglish) {
  // The wording is spelled out here instead of read from the document, so a change to an English
  // text has to be made in this table too.
  struct Case {
    const char* key;
    TextParams params;
    const char* want;
  } cases[] = {
      {"notify.command.noSelection.title", {}, "Nothing selected"},
      {"notify.command.noSelection.body", {}, "Select the text you want to change, then hold the Edit by voice shortcut and say what to do."},
      {"notify.command.unchanged.title", {}, "No change made"},
      {"notify.command.unchanged.body", {}, "The text already fits that instruction, so it was left as it is."},
      {"notify.command.modelMissing.title", {}, "Download the editing model"},
      {"notify.command.modelMissing.body", {}, "Edit by voice needs a one-time download. Open Tivok Derizur, then Formatting."},
      {"notify.command.tooLong.title", {}, "Selection too long"},
      {"notify.command.tooLong.body", {}, "Select a shorter passage, up to about a page, and try again."},
      {"notify.command.notInstruction.title", {}, "That did not sound like an edit"},
      {"notify.command.notInstruction.body", {},
       "Try \"make it shorter\", \"fix the grammar\" or \"translate to French\". Your text was not changed."},
      {"notify.command.failed.title", {}, "Could not edit the text"},
      {"notify.command.failed.body", {}, "Nothing was changed. Try again, or say it a little differently."},
      {"notify.recap.title", {}, "Your week with Tivok"},
      {"notify.learn.suggest.title", {}, "Tivok noticed a correction"},
      {"notify.learn.suggest.body", {{"word", "Karla"}}, "Add \"Karla\" to your Dictionary? Open Dictionary to review."},
      {"notify.wrongLanguage.title", {{"detected", "German"}}, "That sounded like German"},
      {"notify.wrongLanguage.body", {{"pinned", "English"}},
       "Tivok is set to English, so it may have guessed wrong. Set the language to Auto in Settings > General if you "
       "speak more than one."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translate("en", c.key, c.params), c.want) << c.key;
    // The same table again through a language without a document, which must end in the same
    // English with its parameters filled.
    EXPECT_EQ(translate("sw", c.key, c.params), c.want) << "an unsupported language reads English: " << c.key;
  }
  EXPECT_EQ(translate("en", "notify.command"), "notify.command") << "an object is not a text";
  // The recap text holds whole phrases, not bare numbers: "7 words" goes in as one value, and the
  // three without a value stay visible. recap_body_params() builds such phrases from the counts.
  EXPECT_EQ(translate("en", "notify.recap.body", {{"words", "7 words"}}),
            "7 words across {{days}}, about {{minutes}} saved. Streak: {{streak}}.");
}

// Every interface language, the five after the first 33 included, words the notifications in its own
// document, filled the same way as English.
TEST(Translate, NotificationTextsInEveryInterfaceLanguage) {
  // English is left out because each text below has to differ from the English one. With it the
  // list makes 38 languages.
  const char* languages[] = {"ar", "bg", "ca", "cs", "da", "de", "el", "es", "et", "fi", "fr", "he", "hi",
                             "hr", "hu", "id", "it", "ja", "ko", "lt", "lv", "mt", "nb", "ne", "nl", "pl",
                             "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "zh", "zh-TW"};
  const char* keys[] = {"notify.command.noSelection.title", "notify.command.unchanged.body",
                        "notify.command.modelMissing.title", "notify.command.tooLong.body",
                        "notify.command.notInstruction.title", "notify.command.failed.body",
                        "notify.recap.title", "notify.learn.suggest.title", "notify.wrongLanguage.body"};
  for (const char* language : languages) {
    for (const char* key : keys) {
      const std::string own = source_text(language, key);
      // An empty text here would mean a gap in that language's document, which the fallback to
      // English would otherwise hide from users and readers of the log.
      ASSERT_FALSE(own.empty()) << language << " " << key;
      // No parameters are passed, so placeholders such as {{pinned}} stay in place and the result
      // equals the raw text of the document.
      EXPECT_EQ(translate(language, key), own) << language << " " << key;
      // Catches a document in which the English text was copied but not translated.
      EXPECT_NE(own, source_text("en", key)) << language << " " << key;
    }
    const std::string body = translate(
        language, "notify.recap.body",
        recap_body_params(language, {{"words", "120"}, {"days", "3"}, {"minutes", "4"}, {"streak", "2"}}));
    EXPECT_EQ(body.find("{{"), std::string::npos) << language << ": " << body;
    // The digits stay as given in every one of these languages, so the number can be looked for as
    // it is.
    EXPECT_NE(body.find("120"), std::string::npos) << language << ": " << body;
  }
  // Regional tags of two of these languages, one with a dash and one with an underscore, reach the
  // same documents.
  EXPECT_EQ(translate("sl-SI", "notify.recap.title"), source_text("sl", "notify.recap.title"));
  EXPECT_EQ(translate("de_AT", "notify.learn.suggest.body", {{"word", "Karla"}}).find("{{"), std::string::npos);
}

// The names are the plural categories of Unicode CLDR. Many rules look at the last one or two
// digits: in Russian 21 is "one" and 22 "few", but 11, 12 and 111 are "many". Related languages
// still differ: 21 is "many" in Polish, and 22 is "few" there but "other" in Czech.
TEST(Translate, PluralCategoriesByLanguage) {
  struct Case {
    const char* language;
    std::vector<std::pair<uint64_t, const char*>> counts;
  } cases[] = {
      {"en", {{0, "other"}, {1, "one"}, {2, "other"}, {11, "other"}, {21, "other"}}},
      {"de_AT", {{1, "one"}, {3, "other"}}},
      {"fr", {{0, "one"}, {1, "one"}, {2, "other"}, {1000000, "many"}}},
      {"pt-BR", {{0, "one"}, {1, "one"}, {2000000, "many"}, {1000001, "other"}}},
      {"es", {{0, "other"}, {1, "one"}, {1000000, "many"}}},
      {"hi", {{0, "one"}, {1, "one"}, {2, "other"}}},
      {"ja", {{1, "other"}, {2, "other"}}},
      {"zh-TW", {{1, "other"}}},
      {"ru", {{1, "one"}, {2, "few"}, {4, "few"}, {5, "many"}, {11, "many"}, {12, "many"}, {21, "one"}, {22, "few"},
              {111, "many"}, {0, "many"}}},
      {"uk", {{31, "one"}, {14, "many"}, {34, "few"}}},
      {"pl", {{1, "one"}, {21, "many"}, {22, "few"}, {12, "many"}, {0, "many"}}},
      {"cs", {{1, "one"}, {3, "few"}, {5, "other"}, {22, "other"}}},
      {"sk", {{4, "few"}, {0, "other"}}},
      {"hr", {{1, "one"}, {21, "one"}, {11, "other"}, {23, "few"}, {5, "other"}}},
      {"lt", {{1, "one"}, {21, "one"}, {11, "other"}, {2, "few"}, {9, "few"}, {19, "other"}, {10, "other"}}},
      {"lv", {{0, "zero"}, {10, "zero"}, {13, "zero"}, {1, "one"}, {21, "one"}, {11, "zero"}, {2, "other"}}},
      {"ro", {{0, "few"}, {1, "one"}, {2, "few"}, {19, "few"}, {20, "other"}, {101, "few"}}},
      {"sl", {{1, "one"}, {101, "one"}, {2, "two"}, {3, "few"}, {104, "few"}, {5, "other"}}},
      {"he", {{1, "one"}, {2, "two"}, {3, "other"}, {20, "other"}}},
      {"mt", {{0, "few"}, {1, "one"}, {2, "two"}, {3, "few"}, {10, "few"}, {11, "many"}, {19, "many"}, {20, "other"}}},
      {"ar", {{0, "zero"}, {1, "one"}, {2, "two"}, {3, "few"}, {10, "few"}, {11, "many"}, {99, "many"}, {100, "other"},
              {102, "other"}, {103, "few"}}},
  };
  // The large counts matter as well: in French, Spanish and Portuguese whole millions are "many",
  // while 1000001 is back to "other".
  for (const auto& c : cases)
    for (const auto& [n, want] : c.counts) EXPECT_EQ(plural_category(c.language, n), want) << c.language << " " << n;
}

// The count picks the form of the text and fills its placeholder. A form may spell the number out
// instead of showing it: Arabic has words for one and two days and uses digits from three on.
TEST(Translate, CountedTextsTakeTheFormOfTheirNumber) {
  struct Case {
    const char* language;
    uint64_t count;
    const char* want;
  } cases[] = {
      {"en", 1, "1 day"},        {"en", 0, "0 days"},        {"en", 21, "21 days"},
      {"ru", 1, "1 день"},       {"ru", 3, "3 дня"},         {"ru", 5, "5 дней"},   {"ru", 21, "21 день"},
      {"ar", 1, "يوم واحد"},     {"ar", 2, "يومان"},         {"ar", 3, "3 أيام"},   {"ar", 11, "11 يومًا"},
      {"ar", 0, "0 يوم"},        {"ja", 1, "1 日"},
      {"sw", 1, "1 day"},  // no document of its own: the English form
  };
  for (const auto& c : cases)
    EXPECT_EQ(translate_count(c.language, "stats.streak.days", c.count), c.want) << c.language << " " << c.count;
  // A form the document lacks is taken from English with English's rule.
  ASSERT_TRUE(source_text("ja", "stats.saved.value_one").empty());
  // Japanese puts 1 in "other", a form its document does have, so the Japanese text is found and
  // the missing "_one" form is never asked for.
  EXPECT_EQ(translate_count("ja", "stats.saved.value", 1), "1 分");
}

// Each counted phrase stands where its form is right: in Arabic and Lithuanian the phrases are
// the interface's nominative ones, so no preposition in the text may ask for another case.
TEST(Translate, TheWeeklyRecapAgreesWithItsNumbers) {
  // The counts are texts, as in the parameters a notification receives; the first four columns
  // follow the order of the sentence.
  struct Case {
    const char* language;
    const char *words, *days, *minutes, *streak;
    const char* want;
  } cases[] = {
      {"en", "120", "3", "4", "2", "120 words across 3 days, about 4 minutes saved. Streak: 2 days."},
      {"en", "1", "1", "1", "1", "1 word across 1 day, about 1 minute saved. Streak: 1 day."},
      {"en", "1", "1", "0", "0", "1 word across 1 day, about 0 minutes saved. Streak: 0 days."},
      {"ru", "1", "1", "1", "1", "1 слово за 1 день, экономия: примерно 1 минута. Серия: 1 день."},
      {"ru", "22", "3", "5", "21", "22 слова за 3 дня, экономия: примерно 5 минут. Серия: 21 день."},
      {"ar", "1", "2", "3", "11", "كلمة واحدة، أيام النشاط: يومان، الوقت الموفَّر: 3 دقائق تقريبًا. السلسلة: 11 يومًا."},
      {"ar", "2", "1", "2", "2", "كلمتان، أيام النشاط: يوم واحد، الوقت الموفَّر: دقيقتان تقريبًا. السلسلة: يومان."},
      {"ar", "120", "7", "15", "100",
       "120 كلمة، أيام النشاط: 7 أيام، الوقت الموفَّر: 15 دقيقة تقريبًا. السلسلة: 100 يوم."},
      {"lt", "1", "2", "1", "10",
       "1 žodis, aktyvumas: 2 dienos, sutaupytas laikas: maždaug 1 minutė. Serija: 10 dienų."},
  };
  // Two steps: recap_body_params() turns each number into a phrase in the language, then
  // translate() sets the phrases into the sentence. Each number picks its form by itself: the
  // Russian row 22/3/5/21 takes "few", "few", "many" and "one", so a streak of 21 reads like a
  // single day.
  for (const auto& c : cases)
    EXPECT_EQ(translate(c.language, "notify.recap.body",
                        recap_body_params(c.language, {{"words", c.words}, {"days", c.days}, {"minutes", c.minutes},
                                                       {"streak", c.streak}})),
              c.want)
        << c.language << " " << c.words << "/" << c.days << "/" << c.minutes << "/" << c.streak;
}

TEST(Translate, MilestoneTextsComeFromTheInterface) {
  // A sample of milestone identifiers of different kinds; each has to lead to a title in the
  // interface's English document.
  for (const char* id : {"first_entry", "words_1k", "streak_7", "saved_40h"}) {
    const std::string key = std::string("milestones.items.") + id + ".title";
    const std::string want = source_text("en", key);
    // Without this, a milestone missing from the document would show up below as a puzzling
    // comparison of an empty text with a key.
    ASSERT_FALSE(want.empty()) << key;
    EXPECT_EQ(translate("en", key), want);
  }
}

TEST(Translate, ManyThreadsAtOnce) {
  // The expected text is taken on this thread before the others start, so they all have one fixed
  // result to match.
  const std::string want = translate("hu", "tray.quit");
  std::vector<std::thread> threads;
  // Sized before the first thread starts and never resized, so each thread writes to its own
  // element and no lock is needed.
  std::vector<std::string> got(8);
  // Odd threads ask for "hu" and even ones for "hu_HU", so both ways to the same document are used
  // at the same time.
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = translate(i % 2 ? "hu" : "hu_HU", "tray.quit"); });
  // The results may be read after the joins, which order each thread's write before the
  // comparison.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace tivok
