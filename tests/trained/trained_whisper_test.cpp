// Trained Whisper weights (openai/whisper-tiny and -base from the hub, turned into model files by
// the converter in the set-up) through the real executable's headless transcription, on the
// spoken clips of tests/fixtures/spoken, judged against transformers' transcripts of the same
// clips: the same text in F32 (but where the reference itself was split by less than 0.1 between
// its top two choices), the reference's word error within a margin for F16 and Q8_0, the
// languages the model detects, translation into English, long-form text, and no text from
// silence or noise that the model reads as no speech.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "spoken_set.h"
#include "support/wav_samples.h"
#include "vocrin.h"

namespace trained_test {
namespace {

const char* kTiny = "openai/whisper-tiny";
const char* kBase = "openai/whisper-base";

// English clips transcribed the way the references were: language "en".
const json kEnglish = {{"selected_language", "en"}};

// Every clip of `clips` through `model_id`; a failed run fails the test with its error.
std::map<std::string, std::string> transcribe_all(const std::string& model_id, const std::vector<Clip>& clips,
                                                  const json& settings) {
  std::map<std::string, std::string> out;
  for (const Clip& c : clips) {
    const ExeRun r = transcribe(model_id, c.wav, settings);
    EXPECT_EQ(r.status, 0) << model_id << " on " << c.name << ": " << r.err;
    out[c.name] = r.text;
  }
  return out;
}

TEST(SpokenSet, ClipsAndReferencesAreComplete) {
  const auto clips = spoken_clips();
  size_t english = 0;
  std::set<std::string> languages;
  for (const Clip& c : clips) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::exists(c.wav));
    for (const char* hub : {kTiny, kBase}) ASSERT_TRUE(c.meta["reference"].contains(hub));
    if (c.language == "en" && c.meta["seconds"].get<double>() <= 30.0) {
      ++english;
      EXPECT_GE(c.meta["seconds"].get<double>(), 2.0);
      const json& ref = c.reference(kTiny, "transcribe");
      EXPECT_EQ(ref["tokens"].size(), ref["gaps"].size());
      EXPECT_EQ(ref["tokens"].size(), ref["pieces"].size());
    }
    if (!c.language.empty()) languages.insert(c.language);
  }
  EXPECT_GE(english, 15u);
  EXPECT_EQ(languages, (std::set<std::string>{"de", "en", "es", "fr"}));
}

TEST(SpokenSet, PartingStepsFollowTheReferencePieces) {
  // Tokens: <0.00> " Hello" " world" "." <1.00> EOT, with their gaps.
  const json ref = {{"tokens", {50364, 1, 2, 3, 50414, 50257}},
                    {"pieces", {"", " Hello", " world", ".", "", ""}},
                    {"gaps", {5.0, 0.05, 3.0, 2.0, 1.0, 4.0}}};
  struct Case {
    const char* ours;
    std::vector<size_t> steps;
  };
  const Case cases[] = {
      {"Hello world.", {}},
      {"Hello word.", {2}},
      {"Hi world.", {0, 1}},
      {"Hello world. And more.", {4, 5}},
      {"Hello world", {3}},
      {"", {0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(parting_steps(ref, c.ours), c.steps) << c.ours;
  EXPECT_DOUBLE_EQ(smallest_gap(ref, {0, 1}), 0.05);
  EXPECT_EQ(word_edits(words_of("Send it to Lisa, Tom and Rob."), words_of("send it to lisa tom rob")), 1u);
}

TEST(TrainedWhisper, TinyF32GivesTheReferenceText) {
  const auto clips = english_clips();
  const auto ours = transcribe_all("whisper-tiny-f32", clips, kEnglish);
  std::vector<std::string> near_ties;
  size_t equal = 0;
  for (const Clip& c : clips) {
    const json& ref = c.reference(kTiny, "transcribe");
    const std::string want = ref["text"].get<std::string>();
    const std::string& got = ours.at(c.name);
    if (got == want) {
      ++equal;
      continue;
    }
    const auto steps = parting_steps(ref, got);
    const double gap = smallest_gap(ref, steps);
    if (gap <= 0.1) {
      near_ties.push_back(c.name);
      continue;
    }
    ADD_FAILURE() << c.name << ": ours '" << got << "', reference '" << want << "' (top-two gap " << gap
                  << " at the parting step)";
  }
  std::printf("whisper-tiny F32: %zu of %zu clips equal the reference", equal, clips.size());
  for (const auto& n : near_ties) std::printf("; %s differs at a near tie", n.c_str());
  std::printf("\n");
}

// The word error of a quantised file within `margin` points of the reference's.
void expect_word_error_near(const std::string& model_id, const char* hub, double margin) {
  const auto clips = english_clips();
  const auto ours = transcribe_all(model_id, clips, kEnglish);
  WordError mine, theirs;
  size_t equal = 0;
  for (const Clip& c : clips) {
    const std::string want = c.reference(hub, "transcribe")["text"].get<std::string>();
    mine.add(c.sentence, ours.at(c.name));
    theirs.add(c.sentence, want);
    if (ours.at(c.name) == want) ++equal;
  }
  std::printf("%s: %zu of %zu clips equal the reference; word error %.2f %% against the reference's %.2f %%\n",
              model_id.c_str(), equal, clips.size(), mine.percent(), theirs.percent());
  EXPECT_LE(mine.percent(), theirs.percent() + margin) << model_id;
}

TEST(TrainedWhisper, TinyF16WordErrorIsTheReferences) { expect_word_error_near("whisper-tiny-f16", kTiny, 0.5); }
TEST(TrainedWhisper, TinyQ8WordErrorIsTheReferences) { expect_word_error_near("whisper-tiny-q8_0", kTiny, 1.5); }
TEST(TrainedWhisper, BaseQ8WordErrorIsTheReferences) { expect_word_error_near("whisper-base-q8_0", kBase, 1.5); }

TEST(TrainedWhisper, LongClipGivesTheLongFormText) {
  const auto clips = spoken_clips();
  for (const Clip& c : clips) {
    if (!c.meta["reference"][kTiny].contains("long_form")) continue;
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.meta["seconds"].get<double>(), 30.0);
    const ExeRun r = transcribe("whisper-tiny-f32", c.wav, kEnglish);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.text, c.reference(kTiny, "long_form")["text"].get<std::string>());
  }
}

TEST(TrainedWhisper, SilenceAndNoiseGiveNoTextWhenTheyReadAsNoSpeech) {
  // A window is silent when its no-speech probability is above 0.6 while its greedy attempt
  // averages below -1. The reference's figures for each clip tell the verdict: no text then,
  // else the reference's own text (digital silence reads as "you" to both models).
  size_t silent = 0, seen = 0;
  for (const Clip& c : spoken_clips()) {
    if (!c.sentence.empty()) continue;
    for (const auto& [id, hub] : {std::pair<const char*, const char*>{"whisper-tiny-f32", kTiny},
                                  std::pair<const char*, const char*>{"whisper-base-q8_0", kBase}}) {
      for (const auto& [language, task] : {std::pair<const char*, const char*>{"en", "transcribe"},
                                           std::pair<const char*, const char*>{"auto", "transcribe_auto"}}) {
        const json& ref = c.reference(hub, task);
        const double no_speech = ref["no_speech_prob"].get<double>(), avg = ref["avg_logprob"].get<double>();
        // A quantised file moves the figures a little: only clear verdicts count there.
        const bool exact = std::strcmp(id, "whisper-tiny-f32") == 0;
        if (!exact && (std::abs(no_speech - 0.6) < 0.05 || std::abs(avg + 1.0) < 0.1)) continue;
        const bool quiet = no_speech > 0.6 && avg < -1.0;
        // Below -1 without the no-speech verdict the fallback samples: no text to compare.
        if (!quiet && avg < -1.0) continue;
        ++seen;
        const ExeRun r = transcribe(id, c.wav, {{"selected_language", language}});
        ASSERT_EQ(r.status, 0) << r.err;
        silent += quiet;
        EXPECT_EQ(r.text, quiet ? std::string() : ref["text"].get<std::string>())
            << c.name << " through " << id << " (language " << language << ", no-speech " << no_speech
            << ", average " << avg << ")";
      }
    }
  }
  EXPECT_GE(seen, 4u);
  EXPECT_GE(silent, 1u) << "no clip reads as no speech";
}

using tivok::test::wav_samples;

std::vector<Clip> other_language_clips() {
  std::vector<Clip> out;
  for (auto& c : spoken_clips())
    if (!c.language.empty() && c.language != "en") out.push_back(std::move(c));
  return out;
}

TEST(TrainedWhisper, OtherLanguagesAreDetected) {
  // With the language left to the model, it is the reference's detection (the voice renders some
  // clips poorly enough that a model hears another language), and every language is heard as
  // itself on some clip.
  const auto clips = other_language_clips();
  ASSERT_GE(clips.size(), 3u);
  std::set<std::string> heard;
  for (const auto& [id, hub] : {std::pair<const char*, const char*>{"whisper-tiny-f32", kTiny},
                                std::pair<const char*, const char*>{"whisper-base-q8_0", kBase}}) {
    vocrin_model* model = nullptr;
    ASSERT_EQ(vocrin_model_load_file(model_file(id).c_str(), nullptr, &model), VOCRIN_STATUS_OK) << id;
    vocrin_session* session = nullptr;
    ASSERT_EQ(vocrin_session_init(model, nullptr, &session), VOCRIN_STATUS_OK);
    for (const Clip& c : clips) {
      const std::vector<float> pcm = wav_samples(c.wav);
      ASSERT_EQ(vocrin_run(session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
      const std::string detected = vocrin_detected_language(session);
      EXPECT_EQ(detected, c.reference(hub, "transcribe")["language"].get<std::string>()) << c.name << " through " << id;
      if (detected == c.language) heard.insert(detected);
    }
    vocrin_session_free(session);
    vocrin_model_free(model);
  }
  EXPECT_EQ(heard, (std::set<std::string>{"de", "es", "fr"}));
}

// The library's run of a clip: greedy at temperature 0 alone (`fallback` off) or with the
// default schedule; the task, and the language left to the model.
// Tokens a window's decoding takes at most.
constexpr size_t kStepLimit = 256;

struct LibraryRun {
  std::string text, language;
};
LibraryRun library_run(vocrin_session* session, const Clip& c, int32_t task, bool fallback) {
  const std::vector<float> pcm = wav_samples(c.wav);
  vocrin_whisper_run_ext ext;
  vocrin_whisper_run_ext_init(&ext);
  if (!fallback) ext.temperature_increment = 0.0f;
  vocrin_run_params params;
  vocrin_run_params_init(&params);
  params.task = task;
  params.extension = &ext;
  LibraryRun out;
  if (vocrin_run(session, pcm.data(), int32_t(pcm.size()), &params) != VOCRIN_STATUS_OK) return out;
  out.text = vocrin_full_text(session);
  const char* l = vocrin_detected_language(session);
  out.language = l != nullptr ? l : "";
  return out;
}

TEST(TrainedWhisper, GreedyOtherLanguagesGiveTheReferenceText) {
  // Transcription and translation at temperature 0 alone, as the reference decoded them: the
  // prompt (start, detected language, task) and the rules give the reference's text, but where
  // the reference itself was split by less than 0.1 at the parting step.
  const auto clips = other_language_clips();
  vocrin_model* model = nullptr;
  ASSERT_EQ(vocrin_model_load_file(model_file("whisper-tiny-f32").c_str(), nullptr, &model), VOCRIN_STATUS_OK);
  vocrin_session* session = nullptr;
  ASSERT_EQ(vocrin_session_init(model, nullptr, &session), VOCRIN_STATUS_OK);
  size_t equal = 0, runs = 0;
  for (const Clip& c : clips) {
    for (const auto& [task, name] : {std::pair<int32_t, const char*>{VOCRIN_TASK_TRANSCRIBE, "transcribe"},
                                     std::pair<int32_t, const char*>{VOCRIN_TASK_TRANSLATE, "translate"}}) {
      const json& ref = c.reference(kTiny, name);
      const LibraryRun ours = library_run(session, c, task, false);
      ++runs;
      EXPECT_EQ(ours.language, ref["language"].get<std::string>()) << c.name << " " << name;
      std::string want = ref["text"].get<std::string>();
      if (ref["tokens"].size() > kStepLimit) {
        // The reference ran past the run's step limit in one window without ending: ours holds
        // its first steps' text, then goes on in the next window.
        std::string head;
        for (size_t i = 0; i < kStepLimit; ++i) head += ref["pieces"][i].get<std::string>();
        want = trim_left(head);
        if (ours.text.compare(0, want.size(), want) == 0) {
          ++equal;
          continue;
        }
      }
      if (ours.text == want) {
        ++equal;
        continue;
      }
      const double gap = smallest_gap(ref, parting_steps(ref, ours.text));
      if (gap <= 0.1) {
        std::printf("%s %s differs at a near tie\n", c.name.c_str(), name);
        continue;
      }
      ADD_FAILURE() << c.name << " " << name << ": ours '" << ours.text << "', reference '" << want
                    << "' (top-two gap " << gap << ")";
    }
  }
  std::printf("whisper-tiny F32, greedy: %zu of %zu other-language runs equal the reference\n", equal, runs);
  vocrin_session_free(session);
  vocrin_model_free(model);
}

// The share of `text`'s words that stand in `other`.
double shared_words(const std::string& text, const std::string& other) {
  const auto words = words_of(text);
  const auto theirs = words_of(other);
  const std::set<std::string> pool(theirs.begin(), theirs.end());
  size_t n = 0;
  for (const auto& w : words) n += pool.count(w);
  return words.empty() ? 0.0 : double(n) / double(words.size());
}

TEST(TrainedWhisper, TranslateSettingTranslates) {
  // The application's translation with the language left to the model. Every greedy translation
  // of these clips averages below -1, so the temperature fallback samples again and its last
  // attempt stands (the greedy text itself is checked above): the words vary from run to run, but
  // they are never the transcription in the clip's own language.
  const auto clips = other_language_clips();
  for (const auto& [id, hub] : {std::pair<const char*, const char*>{"whisper-tiny-f32", kTiny},
                                std::pair<const char*, const char*>{"whisper-base-q8_0", kBase}}) {
    size_t equal = 0, said = 0;
    for (const Clip& c : clips) {
      SCOPED_TRACE(c.name + " through " + id);
      const ExeRun r = transcribe(id, c.wav, {{"selected_language", "auto"}, {"translate_to_english", true}});
      ASSERT_EQ(r.status, 0) << r.err;
      const json& ref = c.reference(hub, "translate");
      const std::string transcript = c.reference(hub, "transcribe")["text"].get<std::string>();
      said += !r.text.empty();
      if (r.text == ref["text"].get<std::string>()) ++equal;
      std::printf("%s %s: ours '%s', reference '%s' (its greedy average %.2f)\n", id, c.name.c_str(), r.text.c_str(),
                  ref["text"].get<std::string>().c_str(), ref["avg_logprob"].get<double>());
      EXPECT_LT(shared_words(r.text, transcript), 0.5) << "ours: '" << r.text << "', transcript: '" << transcript << "'";
    }
    EXPECT_GE(said, clips.size() - 1) << id;
    std::printf("%s: %zu of %zu translations equal the reference's greedy text\n", id, equal, clips.size());
  }
}

}  // namespace
}  // namespace trained_test
