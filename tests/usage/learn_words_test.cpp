// The word rules of learning from corrections: the edit found in one reading of the field, the
// judgement of the wanted word, and the near-miss test behind accepted suggestions.
#include <gtest/gtest.h>

#include "tivok/learn/words.h"

namespace tivok {
namespace {

using learn::find_correction;

TEST(LearnWords, NormalForms) {
  EXPECT_EQ(learn::normalize_word("\"Karla's,"), "karla's");
  EXPECT_EQ(learn::normalize_word("'quoted'"), "'quoted'");
  EXPECT_EQ(learn::normalize_word("ÄRZTE!"), "ärzte");
  EXPECT_EQ(learn::normalize_word("?!"), "");
  EXPECT_EQ(learn::normalized_words("  Hello,  World!\tÜber "), (std::vector<std::string>{"hello", "world", "über"}));
  EXPECT_EQ(learn::trim_to_alphanumeric("'Karla's'."), "Karla's");
  EXPECT_EQ(learn::trim_to_alphanumeric("(R2-D2)"), "R2-D2");
  EXPECT_EQ(learn::edit_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(learn::edit_distance("ärzte", "arzte"), 1u) << "counted in characters, not bytes";
  EXPECT_EQ(learn::edit_distance("", "abc"), 3u);
}

TEST(LearnWords, WhatIsWorthLearning) {
  struct Case {
    const char* wanted;
    bool learnable;
  } cases[] = {
      {"Kubernetes", true},   {"Ärzte", true},        {"kubectl", true},   {"Karla", true},
      {"Mac Book", true},     {"thee", false},        {"cloud", false},    {"R2D2", false},
      {"Jo", false},          {"ab", false},          {"The", false},       {"three words here", false},
      {"meeting", false},     {"tomorrow", false},    {"something", false}, {"straße", true},
      {"end.Next", false},    {"Tomorrow", false},    {"the Tomorrow", false},
  };
  for (const auto& c : cases) EXPECT_EQ(learn::is_learnable(c.wanted), c.learnable) << c.wanted;
}

TEST(LearnWords, OneReadingOfTheField) {
  struct Case {
    const char* pasted;
    const char* field;
    std::optional<LearnSuggestion> want;
  } cases[] = {
      {"please ask Carla tomorrow", "please ask Karla tomorrow", LearnSuggestion{"Carla", "Karla"}},
      // The pasted text in the middle of other text, punctuation kept inside and trimmed outside.
      {"please ask Carla tomorrow", "Hi team, please ask Karla, tomorrow. Thanks", LearnSuggestion{"Carla", "Karla"}},
      {"deploy to cooper netties now", "deploy to Kubernetes now", LearnSuggestion{"cooper netties", "Kubernetes"}},
      {"please ask Carla tomorrow", "Please ask Carla tomorrow", std::nullopt},     // capital only
      {"please ask Carla tomorrow", "please ask Carla, tomorrow!", std::nullopt},   // punctuation only
      {"bring the note book please", "bring the notebook please", std::nullopt},    // joined
      {"bring the notebook please", "bring the note book please", std::nullopt},    // split
      {"call R2 tomorrow", "call R2D2 tomorrow", std::nullopt},                    // a digit
      {"call Al tomorrow", "call Ed tomorrow", std::nullopt},                      // too short
      {"store it in the clod today", "store it in the cloud today", std::nullopt},  // short lower-case
      {"run cubectl apply", "run kubectl apply", LearnSuggestion{"cubectl", "kubectl"}},
      {"please ask Carla tomorrow", "please ask Carla tomorrow", std::nullopt},     // unchanged
      {"please ask Carla tomorrow", "something else entirely", std::nullopt},
      {"please ask Carla tomorrow", "please ask Bartholomew tomorrow", std::nullopt},  // too far apart
      {"Carla", "Karla", std::nullopt},                                            // one word pasted
      {"please ask Carla tomorrow", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = find_correction(c.pasted, c.field);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.pasted << " -> " << c.field;
    if (got && c.want) {
      EXPECT_EQ(got->heard, c.want->heard) << c.field;
      EXPECT_EQ(got->wanted, c.want->wanted) << c.field;
    }
  }
}

TEST(LearnWords, TheWindowWithTheMostMatchingWordsWins) {
  // Two copies of the pasted text: the first one with the edit is chosen.
  auto got = find_correction("ask Carla now", "ask Karla now and ask Karlo now");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->wanted, "Karla");
  // Two words replaced by one keeps the longer match around it.
  got = find_correction("we use post gress sequel daily", "we use PostgreSQL daily");
  EXPECT_FALSE(got) << "three pasted words replaced are more than two";
  got = find_correction("we use post gress daily", "we use Postgres daily");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->heard, "post gress");
  EXPECT_EQ(got->wanted, "Postgres");
}

TEST(LearnWords, NearMisses) {
  struct Case {
    const char* wanted;
    bool near;
  } cases[] = {
      {"Thea", true},        // one edit from "the"
      {"Nein", true},        // sounds like "nine"
      {"Kubernetes", false}, {"Karla", false}, {"Zwölf", false},
      {"the", true},         // "the" itself is not, but "they", "then" are one edit away
      {"Quixotic", false},   {"", false},      {"!!", false},
  };
  for (const auto& c : cases) EXPECT_EQ(watch::near_common_word(c.wanted), c.near) << c.wanted;
  EXPECT_FALSE(watch::is_near_miss("the", "the")) << "the same word is no miss";
  EXPECT_TRUE(watch::is_near_miss("nein", "nine"));
  EXPECT_TRUE(watch::is_near_miss("zwolf", "zwölf"));
  EXPECT_FALSE(watch::is_near_miss("kubernetes", "because"));
}

}  // namespace
}  // namespace tivok
