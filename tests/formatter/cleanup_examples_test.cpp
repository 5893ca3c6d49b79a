// The transcript clean-up on the examples its rules give.
#include <gtest/gtest.h>

#include "managers/transcription/language.h"
#include "managers/transcription/transcript_cleanup.h"

namespace tivok {
namespace {

TEST(CleanupExamples, FillersRepeatsAndVocabulary) {
  struct Case {
    std::vector<std::string> vocabulary;
    const char* text;
    const char* expected;
  } cases[] = {
      {{}, "Um, so uh we start.", "So we start."},
      {{}, "hmmm uhmm okay", "hmmm uhmm okay"},
      {{}, "the the the the end", "the end"},
      {{}, "that that is", "that that is"},
      {{}, "go go go.", "go go go."},
      {{}, " \t\n ", ""},
      {{"Velmora"}, "we met at vel mora today", "we met at Velmora today"},
      {{"Velmora"}, "VEL mora", "VELMORA"},
      {{"Tutor"}, "the two for", "the two for"},
      {{"NASA"}, "nasa called", "NASA called"},
      {{"Velmora"}, "Velmra, yes", "Velmora, yes"},
      {{"Zoë Kraus"}, "zoe kraus", "zoe kraus"},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.custom_words = c.vocabulary;
    s.chinese_script = ChineseScript::AsTranscribed;
    EXPECT_EQ(clean_transcript(c.text, s, false, LanguageSource::user_selected("en"), {}), c.expected) << c.text;
  }
  // A first token in capitals gives the word in capitals; one with a capital first letter and a
  // comma keeps the comma behind the word.
  EXPECT_EQ(correct_custom_words("NASSA is", {"Nasa"}, 0.18), "NASA is");
  EXPECT_EQ(correct_custom_words("Nassa, yes", {"nasa"}, 0.18), "Nasa, yes");
}

}  // namespace
}  // namespace tivok
