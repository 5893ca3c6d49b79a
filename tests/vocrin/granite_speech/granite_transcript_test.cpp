// Granite Speech transcripts: word time tags and speaker tags into words, segments and speaker
// segments (a table of decoder outputs, then random texts against an independent parser), and how
// a result is finished for each request.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "granite_speech/granite.h"
#include "python_ref.h"
#include "test_family.h"

namespace {

namespace gr = vocrin::granite;

// A result word cut down to its text and its times in milliseconds, with the equality that
// EXPECT_EQ needs to compare whole vectors at once.
struct Word {
  std::string text;
  int64_t start, end;
  bool operator==(const Word& o) const { return text == o.text && start == o.start && end == o.end; }
};

std::vector<Word> words_of(const std::vector<vocrin::ResultWord>& w) {
  std::vector<Word> out;
  for (const auto& x : w) out.push_back({x.text, x.start_ms, x.end_ms});
  return out;
}

// Lets gtest print a word readably when vectors differ. It has to stay in the namespace of Word,
// because gtest finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Word& w) {
  return os << "{" << w.text << " " << w.start << "-" << w.end << "}";
}

// A tag closes the text before it, and its number counts hundredths of a second: 45 gives 450 ms.
// Each word starts where the previous tag ended, the first one at 0. Text is cut at tags and not
// at blanks, so a text without a valid tag becomes one word.
TEST(GraniteTranscript, WordTagsGiveWordsAndOneSegment) {
  struct Case {
    const char* text;
    int64_t audio_ms;
    std::vector<Word> words;
    const char* cleaned;
  };
  // A number below its predecessor has wrapped at 1000: 30 after 950 counts as 1030, so "b" ends
  // at 10300 ms. Text after the last tag runs to the end of the audio but never ends before it
  // starts: from 600 it ends at 600 with 500 ms of audio, at 2000 with 2000 ms. A "_" gives no
  // word, yet its tag still moves the clock, so "b" starts at 200.
  const std::vector<Case> cases = {
      {"hello [T:45] world [T:82]", 1000, {{"hello", 0, 450}, {"world", 450, 820}}, "hello world"},
      {"a [T:950] b [T:30]", 1000, {{"a", 0, 9500}, {"b", 9500, 10300}}, "a b"},  // the smaller value wraps
      {"x [T: 12 ]", 1000, {{"x", 0, 120}}, "x"},
      {"x [T:]", 700, {{"x [T:]", 0, 700}}, "x [T:]"},
      {"x [T:1 2]", 700, {{"x [T:1 2]", 0, 700}}, "x [T:1 2]"},
      {"x [T:12", 700, {{"x [T:12", 0, 700}}, "x [T:12"},
      {"hello [T:45] [T:60] world", 500, {{"hello", 0, 450}, {"world", 600, 600}}, "hello world"},
      {"hello [T:45] [T:60] world", 2000, {{"hello", 0, 450}, {"world", 600, 2000}}, "hello world"},
      {"a [T:10] _ [T:20] b [T:30]", 0, {{"a", 0, 100}, {"b", 200, 300}}, "a b"},
      {"\ta\r\n[T:5]", 0, {{"a", 0, 50}}, "a"},
      // Digits past the 64-bit range are no time: the tag stays text.
      {"w [T:99999999999999999999]", 300, {{"w [T:99999999999999999999]", 0, 300}}, "w [T:99999999999999999999]"},
      {"", 900, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<vocrin::ResultWord> words;
    std::vector<vocrin::ResultSegment> segments;
    EXPECT_EQ(gr::parse_word_timestamps(c.text, c.audio_ms, &words, &segments), c.cleaned);
    EXPECT_EQ(words_of(words), c.words);
    // Without words there must be no segment either, and front() and back() below need at least
    // one word.
    if (c.words.empty()) {
      EXPECT_TRUE(segments.empty());
      continue;
    }
    // Has to be fatal, because the lines below index the first segment.
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].text, c.cleaned);
    EXPECT_EQ(segments[0].start_ms, c.words.front().start);
    EXPECT_EQ(segments[0].end_ms, c.words.back().end);
    EXPECT_EQ(segments[0].first_word, 0);
    EXPECT_EQ(segments[0].n_words, int32_t(c.words.size()));
    // In a segment aux holds the speaker number, as the next test shows; word tags name no
    // speaker, so it stays 0.
    EXPECT_EQ(segments[0].aux, 0);
  }
}

TEST(GraniteTranscript, SpeakerTagsGiveTurns) {
  struct Seg {
    std::string text;
    int speaker;
  };
  struct Case {
    const char* text;
    bool found;
    std::vector<Seg> segments;
    std::vector<int> speakers;
    const char* full;
  };
  // Text before the first tag becomes a segment of speaker 0 but adds no entry to the speakers.
  // The colon is optional, and a turn may be empty. A number that is 0, missing, followed by a
  // letter or too large makes no tag, and with no tag at all the parser returns false.
  const std::vector<Case> cases = {
      {"[Speaker 1]: hi there [Speaker 2]: hello", true, {{"hi there", 1}, {"hello", 2}}, {1, 2}, "hi there hello"},
      {"intro [Speaker 1]:x", true, {{"intro", 0}, {"x", 1}}, {1}, "intro x"},
      {"[Speaker 3]", true, {{"", 3}}, {3}, ""},
      {"[Speaker 12]:  two blanks", true, {{"two blanks", 12}}, {12}, "two blanks"},
      {"[Speaker 0]: x", false, {}, {}, ""},
      {"[Speaker ]", false, {}, {}, ""},
      {"[Speaker 1", false, {}, {}, ""},
      {"[Speaker 1x]: y", false, {}, {}, ""},
      {"[Speaker 99999999999]: y", false, {}, {}, ""},
      {"no tags at all", false, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The outputs start out filled: on false they must come back untouched, and on true the old
    // segment must be replaced, since appending would leave one segment too many.
    std::vector<vocrin::ResultSegment> segments(1);
    std::vector<vocrin::ResultSpeakerSegment> speakers;
    std::string full = "before";
    ASSERT_EQ(gr::parse_speaker_turns(c.text, &segments, &speakers, &full), c.found);
    if (!c.found) {
      EXPECT_EQ(segments.size(), 1u) << "nothing changes";
      EXPECT_EQ(full, "before");
      continue;
    }
    EXPECT_EQ(full, c.full);
    ASSERT_EQ(segments.size(), c.segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].text, c.segments[i].text);
      EXPECT_EQ(segments[i].aux, c.segments[i].speaker);
      // Speaker tags carry no times and no words, so these fields stay 0 and only text and speaker
      // are set.
      EXPECT_EQ(segments[i].start_ms, 0);
      EXPECT_EQ(segments[i].end_ms, 0);
      EXPECT_EQ(segments[i].n_words, 0);
    }
    ASSERT_EQ(speakers.size(), c.speakers.size());
    for (size_t i = 0; i < speakers.size(); ++i) {
      EXPECT_EQ(speakers[i].speaker, c.speakers[i]);
      float aux = 0.0f;
      // The field holds the bits of a float, so they are copied and not converted. The expected
      // value is NaN, which equals nothing, itself included, hence isnan instead of EXPECT_EQ.
      std::memcpy(&aux, &speakers[i].aux, sizeof aux);
      EXPECT_TRUE(std::isnan(aux));
    }
  }
}

TEST(GraniteTranscript, FinishingFollowsTheRequest) {
  gr::GraniteModel m;
  vocrin_run_params plain, words, diarize;
  vocrin_run_params_init(&plain);
  plain.timestamps = 0;
  // Both variants are copies of plain, so they must be made after its timestamps are set to 0;
  // each then differs from it in a single field.
  words = plain;
  words.timestamps = VOCRIN_TIMESTAMPS_WORD;
  diarize = plain;
  diarize.diarize = 2;
  struct Case {
    const char* what;
    const vocrin_run_params* params;
    bool diarization_bit;
    const char* text;
    const char* full;
    int32_t kind;
    size_t n_words, n_segments, n_speakers;
  };
  // Tags are read only when the request asks for them. Speaker turns also need the model's
  // diarization bit, and the bit alone does nothing when words were asked for. In the remaining
  // rows the tags stay in the text.
  const std::vector<Case> cases = {
      {"word tags", &words, false, "hello [T:45] world [T:82]", "hello world", 3, 2, 1, 0},
      {"words asked, no tag", &words, false, "hello world", "hello world", 0, 0, 1, 0},
      {"words asked, speaker tags", &words, true, "[Speaker 1]: hi", "[Speaker 1]: hi", 0, 0, 1, 0},
      {"speakers", &diarize, true, "[Speaker 1]: hi [Speaker 2]: yo", "hi yo", 0, 0, 2, 2},
      {"speakers without the bit", &diarize, false, "[Speaker 1]: hi", "[Speaker 1]: hi", 0, 0, 1, 0},
      {"no parameters", nullptr, true, "[T:5] a", "[T:5] a", 0, 0, 1, 0},
      {"empty text", &plain, false, "", "", 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One model object serves all rows, so its features are set anew each time; otherwise the bit
    // of one row would carry over into the next.
    m.features = c.diarization_bit ? VOCRIN_FEATURE_BIT(VOCRIN_FEATURE_DIARIZATION) : 0;
    vocrin::RunResult r;
    gr::finish_batch_result(&m, c.params, c.text, 1500, &r);
    EXPECT_EQ(r.raw_text, c.text);
    EXPECT_EQ(r.text, c.full);
    EXPECT_EQ(r.timestamp_kind, c.kind);
    EXPECT_EQ(r.words.size(), c.n_words);
    EXPECT_EQ(r.segments.size(), c.n_segments);
    EXPECT_EQ(r.speaker_segments.size(), c.n_speakers);
    // With nothing parsed there is still exactly one segment holding the unchanged text, even when
    // that text is empty.
    if (c.kind == 0 && c.n_speakers == 0) {
      ASSERT_EQ(r.segments.size(), 1u);
      EXPECT_EQ(r.segments[0].text, c.text);
      EXPECT_EQ(r.segments[0].end_ms, 1500) << "the whole audio";
    }
  }
}

// The texts contain newlines and tabs while the exchange file holds one text per line, so each
// travels as hex: "\n" becomes "0a".
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned matters here: a negative char would shift to a negative index into the digits.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string unhex(const std::string& h) {
  std::string out;
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty string; a lone
  // last digit is ignored.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Texts built from the fragments tags are made of, each parsed here and by the reference parser.
TEST(GraniteTranscript, RandomTextsParseAsTheReferenceDoes) {
  // Whole tags are mixed with broken pieces of them, so joins can form tags by accident.
  // 2147483648 is one past the largest 32-bit signed value, and the row of nines is past 64 bits.
  const std::vector<std::string> fragments = {
      "[T:", "[T: ", "]", " ]", "[", "T:", "0", "7", "45", "950", "12", "99999999999999999999", " ", "\t", "\n",
      "_", "hi", "w", "[Speaker ", "[Speaker 1]", "[Speaker 2]: ", "[Speaker 0]", ":", "2147483648", "1", "x y", "[T:45]", "[T: 7 ]", "[T:950]", "[T:3]", " [T:12]",
  };
  std::mt19937 rng(2024);
  std::uniform_int_distribution<size_t> pick(0, fragments.size() - 1), len(0, 14);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    std::string t;
    // The length is drawn once, when the loop starts; 0 is possible, so empty texts occur too.
    for (size_t k = len(rng); k > 0; --k) t += fragments[pick(rng)];
    texts.push_back(t);
  }
  const int64_t audio_ms = 4321;
  const std::string in = vocrin_test::temp_path("granite_transcripts.hex"),
                    out = vocrin_test::temp_path("granite_transcripts.json");
  {
    // The inner block closes the file, and so flushes it, before Python reads it.
    std::ofstream f(in);
    for (const auto& t : texts) f << hex(t) << "\n";
  }
  ASSERT_TRUE(run_python("granite_speech/transcript_reference.py", {in, std::to_string(audio_ms), out}));
  nlohmann::json ref;
  std::ifstream(out) >> ref;
  ASSERT_EQ(ref.size(), texts.size());
  int tagged = 0, speaking = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("text: " + texts[i]);
    const auto& r = ref[i];
    std::vector<vocrin::ResultWord> words;
    std::vector<vocrin::ResultSegment> segments;
    EXPECT_EQ(gr::parse_word_timestamps(texts[i], audio_ms, &words, &segments), unhex(r["cleaned"]));
    std::vector<Word> want;
    for (const auto& w : r["words"]) want.push_back({unhex(w[0]), w[1].get<int64_t>(), w[2].get<int64_t>()});
    EXPECT_EQ(words_of(words), want);
    // Counts texts with at least one time tag, not the tags themselves.
    tagged += r["tags"].get<int>() > 0;

    std::vector<vocrin::ResultSegment> turns;
    std::vector<vocrin::ResultSpeakerSegment> speakers;
    std::string full;
    ASSERT_EQ(gr::parse_speaker_turns(texts[i], &turns, &speakers, &full), r["found"].get<bool>());
    if (!r["found"].get<bool>()) continue;
    ++speaking;
    EXPECT_EQ(full, unhex(r["full"]));
    ASSERT_EQ(turns.size(), r["segments"].size());
    for (size_t k = 0; k < turns.size(); ++k) {
      EXPECT_EQ(turns[k].text, unhex(r["segments"][k][0]));
      EXPECT_EQ(turns[k].aux, r["segments"][k][1].get<int>());
    }
    ASSERT_EQ(speakers.size(), r["speakers"].size());
    for (size_t k = 0; k < speakers.size(); ++k) EXPECT_EQ(speakers[k].speaker, r["speakers"][k].get<int>());
  }
  // Guards against a test that passes without testing: if the random texts rarely formed tags,
  // both parsers would agree trivially.
  EXPECT_GT(tagged, 40) << "the texts exercise time tags";
  EXPECT_GT(speaking, 40) << "the texts exercise speaker tags";
}

}  // namespace
