// The clean-up steps and the language rules of a transcription.
#include <gtest/gtest.h>

#include "focus_context.h"
#include "managers/transcription/language.h"
#include "managers/transcription/transcript_cleanup.h"

namespace tivok {
namespace {

// With the word list emptied and the script left as transcribed, neither custom-word correction
// nor Chinese conversion changes a text unless a test switches it on, so most cases here see just
// the filler, repeat and white-space steps.
AppSettings defaults() {
  AppSettings s;
  s.custom_words.clear();
  s.chinese_script = ChineseScript::AsTranscribed;
  return s;
}

// The language is handed over as fixed by the model, with an empty list of candidate languages, so
// these cases do not depend on detection from the text. A test that needs detection calls
// clean_transcript itself.
std::string clean(const std::string& text, const std::string& language, const AppSettings& s = defaults()) {
  return clean_transcript(text, s, false, LanguageSource::model_constrained(language), {});
}

// The language picks which words count as fillers. A filler takes one punctuation mark after it
// along: "so, Uhm, hello" becomes "so, hello", while "well uh., fine" loses "uh." and keeps the
// comma. When a capitalised filler opened the text, the word that now comes first gets the
// capital, as in "Um, so" to "So".
TEST(TranscriptCleanup, FillerWordsByLanguage) {
  struct Case {
    std::string text, language, expected;
  } cases[] = {
      {"", "en", ""},
      {"Äh, ich denke um zehn", "de", "Ich denke um zehn"},
      {"so um we start", "en", "so we start"},
      {"Um, so we start.", "en", "So we start."},
      {"Uhm, hello there", "fr", "Hello there"},
      {"so, Uhm, hello", "en", "so, hello"},
      {"well uh., fine", "en", "well , fine"},
      {"ok хм давай", "ru", "ok давай"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.text, c.language), c.expected) << c.text;
}

TEST(TranscriptCleanup, CustomFillerListReplacesTheBuiltInOnes) {
  AppSettings s = defaults();
  // A list that is set but empty still replaces the built-in one, so nothing counts as a filler
  // and "uh um" stays.
  s.custom_filler_words = std::vector<std::string>{};
  EXPECT_EQ(clean("uh um so", "en", s), "uh um so");
  // "(bad" would be an invalid regular expression if used as a pattern. Its presence must not keep
  // "like" from being removed, and "uh" stays because the built-in words no longer apply.
  s.custom_filler_words = std::vector<std::string>{"like", "(bad"};
  EXPECT_EQ(clean("uh it was like big", "en", s), "uh it was big");
  // The switch outranks the list: with it off, even "like" stays.
  s.filler_word_removal_enabled = false;
  EXPECT_EQ(clean("uh it was like big", "en", s), "uh it was like big");
}

TEST(TranscriptCleanup, RepeatsAndWhiteSpace) {
  // Three or more equal words collapse into the first, and two are left alone. The comparison
  // ignores case, so "No no NO" gives "No". Numbers, and words with punctuation attached, are not
  // collapsed. Tabs, line breaks and runs of blanks become one space, and the ends are trimmed.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"test test test test", "test"}, {"test test", "test test"}, {"1 1 1", "1 1 1"},
      {"go, go, go,", "go, go, go,"},  {"I I I think", "I think"},  {"No no NO", "No"},
      {"  a \t b\n\n c  ", "a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.text, "it"), c.expected) << c.text;
}

// A near miss takes the listed spelling but follows a capitalised or all-caps original:
// "KUBERNETIS" gives "KUBERNETES". Neighbouring words are also tried joined, so "chat GPT" becomes
// "ChatGPT" and "at and t" becomes "AT&T", but a comma between them prevents the join.
// "kubernetés" and "zoe" show that accented near misses stay as they are.
TEST(TranscriptCleanup, CustomWordCorrection) {
  const std::vector<std::string> words = {"Kubernetes", "ChatGPT", "AT&T", "Zoë"};
  struct Case {
    std::string text, expected;
    // Cases that leave this out run at 0.18. The last one sets 0.0, at which "att" no longer
    // counts as close enough to "AT&T".
    double threshold = 0.18;
  } cases[] = {
      {"deploy to kubernetis, now", "deploy to Kubernetes, now"},
      {"KUBERNETIS rocks", "KUBERNETES rocks"},
      {"Kubernetis rocks", "Kubernetes rocks"},
      {"ask chat GPT today", "ask ChatGPT today"},
      {"ask chat, GPT today", "ask chat, GPT today"},
      {"call at and t", "call AT&T"},
      {"one the", "one the"},
      {"kubernetés", "kubernetés"},
      {"zoe", "zoe"},
      {"att", "AT&T"},
      {"att", "att", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(correct_custom_words(c.text, words, c.threshold), c.expected) << c.text;
  // The two spellings differ in one vowel, which Soundex ignores, so both give k165. In "robert"
  // the b, r and t give 1, 6 and 3 after the first letter.
  EXPECT_EQ(soundex("kubernetis"), soundex("kubernetes"));
  EXPECT_EQ(soundex("robert"), "r163");
}

TEST(TranscriptCleanup, FocusContextServesOneDictation) {
  // The stored words are used up by the first clean-up, which is why the same call gives a
  // different result the second time. The two entries differ in case only, and the first one's
  // spelling is what appears.
  store_focus_context({"Kubernetes", "kubernetes"});
  EXPECT_EQ(clean("deploy kubernetis", "en"), "deploy Kubernetes");
  EXPECT_EQ(clean("deploy kubernetis", "en"), "deploy kubernetis");
}

TEST(TranscriptCleanup, ChineseScriptAndTextLanguage) {
  AppSettings s = defaults();
  s.chinese_script = ChineseScript::Traditional;
  EXPECT_EQ(clean("汉语", "zh", s), "漢語");
  s.chinese_script = ChineseScript::Simplified;
  EXPECT_EQ(clean("漢語", "zh-TW", s), "汉语");
  // Conversion depends on the language as well as the setting: the same characters are left alone
  // when the text is Japanese.
  EXPECT_EQ(clean("漢語", "ja", s), "漢語");
  // No language from the engine: the text tells.
  const std::string german = "Das ist ein ganz normaler deutscher Satz, den wir heute Morgen gemeinsam geschrieben haben, ähm ja.";
  // An empty list allows every language the detector knows. A filled list restricts the answer
  // without forcing one: German text against French and English yields nothing, and so does a list
  // with just an unknown code.
  EXPECT_EQ(detect_text_language(german, {}), "de");
  EXPECT_EQ(detect_text_language(german, {"fr", "en"}), std::nullopt);
  EXPECT_EQ(detect_text_language(german, {"xx"}), std::nullopt);
  // Found German, so "ähm" goes too.
  EXPECT_EQ(clean_transcript("Ähm, " + german, defaults(), false, LanguageSource::unknown(), {"de", "en"}),
            "Das ist ein ganz normaler deutscher Satz, den wir heute Morgen gemeinsam geschrieben haben, ja.");
  EXPECT_EQ(normalize_language_tag("zh-Hant"), 0);
  EXPECT_EQ(normalize_language_tag("YUE"), 1);
  EXPECT_EQ(normalize_language_tag(""), 2);
}

TEST(LanguageRules, ResolveSelectClassify) {
  // The region is cut off after either "-" or "_", and then some codes are replaced by an
  // equivalent: "fil" becomes "tl" and "nb" becomes "no".
  EXPECT_EQ(normalized_primary_subtag("fil-PH"), "tl");
  EXPECT_EQ(normalized_primary_subtag("nb_NO"), "no");

  // The wish to translate is dropped when the chosen language is already English. With "auto" the
  // source stays open, English becomes the target and the task is Translate.
  RunLanguage a = select_run_language(true, "en", {"en", "fr"}, true);
  EXPECT_EQ(a, (RunLanguage{"en", std::nullopt, TranscriptionTask::Transcribe}));
  RunLanguage b = select_run_language(true, "auto", {"en", "fr"}, true);
  EXPECT_EQ(b, (RunLanguage{std::nullopt, "en", TranscriptionTask::Translate}));
  // When the first flag is false, both the chosen language and the wish to translate are ignored
  // and the default run results.
  EXPECT_EQ(select_run_language(false, "de", {}, true), RunLanguage{});
  EXPECT_EQ(select_run_language(true, "de", {"de"}, false).task, TranscriptionTask::Transcribe);

  // A language counts as the user's choice only if the run used it, compared after normalising:
  // "nb" against "no" still matches, "de" against "fr" does not. Under "auto" a model with a
  // single language settles the matter, and with several and no language reported the source is
  // unknown. A translated run is classed as such before any of this.
  EXPECT_EQ(classify_language_source("en", "en", {"en", "fr"}, false), LanguageSource::user_selected("en"));
  EXPECT_EQ(classify_language_source("auto", std::nullopt, {"en", "fr"}, true), LanguageSource::translated());
  EXPECT_EQ(classify_language_source("auto", std::nullopt, {"de"}, false), LanguageSource::model_constrained("de"));
  EXPECT_EQ(classify_language_source("auto", "auto", {"de", "en"}, false), LanguageSource::unknown());
  EXPECT_EQ(classify_language_source("auto", "fr", {}, false), LanguageSource::model_constrained("fr"));
  EXPECT_EQ(classify_language_source("nb", "no", {}, false), LanguageSource::user_selected("no"));
  EXPECT_EQ(classify_language_source("de", "fr", {}, false), LanguageSource::model_constrained("fr"));
  EXPECT_EQ(debug_string(LanguageSource::model_detected("fr")), "ModelDetected(\"fr\")");
}

// A pin overrides a detection that is easily mistaken for one of the user's own languages. Hindi
// with Urdu as the user's language pins "ur", but with Marathi, which is not among the candidates,
// it pins "hi". An empty candidate list does not restrict, so Russian with Ukrainian gives "uk".
// There is no pin when the detected language is already the user's, or when the pair is not a
// confusable one, such as English and German.
TEST(LanguageRules, LanguageGuard) {
  struct Case {
    std::string detected;
    std::vector<std::string> mine, candidates;
    std::optional<std::string> pin;
  } cases[] = {
      {"hi", {"ur"}, {"ur", "hi", "en"}, "ur"},
      {"hi", {"mr"}, {"hi", "en"}, "hi"},
      {"pt", {"es-MX", "gl"}, {"gl"}, std::nullopt},
      {"en", {"de"}, {}, std::nullopt},
      {"ru", {"uk"}, {}, "uk"},
      {"ru", {"ru-RU"}, {}, std::nullopt},
      {"ru", {}, {}, std::nullopt},
      {"yue", {"zh"}, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(language_guard_pin(c.detected, c.mine, c.candidates), c.pin) << c.detected;
}

}  // namespace
}  // namespace tivok
