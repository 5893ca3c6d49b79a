// Every built-in model family's tiny model through what the function interface promises: load and
// capabilities, runs that repeat themselves, the batch operation against runs one by one, streaming
// (or its refusal), the refusals of bad arguments, and the same results on a pretended GPU placement.
// A family joins by adding its row to family_rows.cpp.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/arch_registry.h"
#include "core/backend_select.h"
#include "core/model_session_base.h"
#include "family_rows.h"
#include "test_family.h"

namespace {

// A row's tiny model with its family's architecture.
using Family = vocrin_test::Case<vocrin_test::SweepModel>;
// Flattened to one entry for each sweep model, so a family with two tiny models appears twice and
// a row with an empty sweep list not at all. The row check further down searches this list, so
// such a row counts as missing there.
const std::vector<Family> kFamilies = vocrin_test::cases(&vocrin_test::FamilyRow::sweep);

// The extension tags of the interface, the family that accepts each, and its minimum size.
struct Tag {
  // Read as a number by the library and as four characters in the trace message of a refusal.
  uint32_t tag;
  // A run extension is skipped for its own family in the refusal test. A stream extension is
  // refused by a run even when the family is its own, so the kind matters as much as the family.
  int32_t kind;
  const char* arch;
  // Goes into the header's struct_size, so that a refusal is due to the tag and not to a record
  // that is too short.
  uint64_t min_size;
};
const Tag kTags[] = {
    {VOCRIN_EXT_WHISPER_RUN, VOCRIN_EXT_KIND_RUN, "whisper", 80},
    {VOCRIN_EXT_SORTFORMER, VOCRIN_EXT_KIND_RUN, "sortformer", 24},
    {VOCRIN_EXT_VOXTRAL_REALTIME, VOCRIN_EXT_KIND_STREAM, "voxtral_realtime", 24},
    {VOCRIN_EXT_MOONSHINE_STREAMING, VOCRIN_EXT_KIND_STREAM, "moonshine_streaming", 24},
    {VOCRIN_EXT_PARAKEET_STREAM, VOCRIN_EXT_KIND_STREAM, "parakeet", 24},
    {VOCRIN_EXT_PARAKEET_BUFFERED, VOCRIN_EXT_KIND_STREAM, "parakeet", 32},
};

// ---- audio ---------------------------------------------------------------------------------

// Three utterances of different lengths and kinds (a rising tone, noise, a square wave), all
// within one decoding window of every tiny model.
struct Audio {
  // Owns the samples. `ptrs` points into these buffers, so a copied Audio would still point at the
  // first one's samples.
  std::vector<std::vector<float>> clips;
  // Together with `counts` the parallel arrays that the batch operation takes, entry i of both
  // describing clip i.
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  explicit Audio(int32_t rate) {
    // The product comes before the division to keep the fraction in whole numbers: at 16000 Hz the
    // clips have 17600, 20000 and 24000 samples, which is 1.1, 1.25 and 1.5 seconds.
    std::vector<float> tone(size_t(rate * 11 / 10)), noise(size_t(rate * 5 / 4)), square(size_t(rate * 3 / 2));
    for (size_t i = 0; i < tone.size(); ++i) {
      const float t = float(i) / float(rate);
      // The phase is (240 + 350t)t turns, whose derivative is the heard frequency, 240 + 700t. It
      // rises from 240 Hz to about 1010 Hz at the end of the 1.1 seconds.
      tone[i] = 0.3f * std::sin(2.0f * 3.14159265f * (240.0f + 350.0f * t) * t);
    }
    // A fixed start value makes the noise the same in every run of the tests, which comparisons
    // between sessions and placements depend on.
    uint32_t x = 12345;
    for (float& v : noise) {
      // Unsigned arithmetic wraps at 32 bits by definition, so this generator has no overflow to
      // guard.
      x = x * 1664525u + 1013904223u;
      // The upper 24 bits fit a float exactly. Divided by 2^24 they lie from 0 up to but not
      // including 1, which puts the samples from -0.2 up to 0.2.
      v = 0.4f * (float(x >> 8) / float(1 << 24) - 0.5f);
    }
    // The quotient counts stretches of 50 ms and its parity picks the sign. At 16000 Hz samples 0
    // to 799 give 0 and thus -0.5, samples 800 to 1599 give 1 and thus 0.5.
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i * 20 / size_t(rate)) % 2 != 0 ? 0.5f : -0.5f;
    clips = {tone, noise, square};
    // Taken from `clips` and not from the three local vectors, whose buffers are gone when the
    // constructor returns.
    for (const auto& c : clips) ptrs.push_back(c.data()), counts.push_back(int32_t(c.size()));
  }
  int32_t n() const { return int32_t(clips.size()); }
};

// ---- results -------------------------------------------------------------------------------

struct Result {
  // A flat copy of what a run gave, holding no pointers into the session, so it can be compared
  // after later runs have replaced the session's result.
  vocrin_status status = VOCRIN_STATUS_OK;
  bool valid = false;
  std::string text, raw, language;
  int32_t timestamp_kind = 0;
  std::vector<std::string> tokens, words, segments;  // "id:text@start-end", "text@start-end"
  std::vector<std::string> speakers;                 // "speaker@start-end"
  // Takes in all the fields. A field added to Result has to be added here and in both readers
  // below, or a difference in it passes unnoticed.
  bool operator==(const Result& o) const {
    return status == o.status && valid == o.valid && text == o.text && raw == o.raw && language == o.language &&
           timestamp_kind == o.timestamp_kind && tokens == o.tokens && words == o.words && segments == o.segments &&
           speakers == o.speakers;
  }
};

// gtest finds this by argument-dependent lookup when a comparison fails. Words and segments appear
// as counts and speaker segments not at all, so a difference in those alone is not spelled out in
// the message.
void PrintTo(const Result& r, std::ostream* os) {
  *os << "{status " << r.status << ", valid " << r.valid << ", text \"" << r.text << "\", raw \"" << r.raw
      << "\", language \"" << r.language << "\", timestamps " << r.timestamp_kind << ", tokens [";
  for (const auto& t : r.tokens) *os << t << " ";
  *os << "], " << r.words.size() << " words, " << r.segments.size() << " segments}";
}

// The shared ending of the item strings: 120 and 480 give "@120-480". Both readers use it, which
// keeps their strings comparable.
std::string span(int64_t start, int64_t end) { return "@" + std::to_string(start) + "-" + std::to_string(end); }

// The session's result as the getters give it; entries that point outside the result are faults.
Result read_session(const vocrin_session* s, vocrin_status st) {
  // The status comes from the caller, since it is what vocrin_run returned. Passing an earlier
  // result's status reads the session again without a run, which is how tests show that a result
  // was left alone.
  Result r;
  r.status = st;
  r.valid = s->valid;
  r.text = vocrin_full_text(s);
  r.raw = vocrin_raw_text(s);
  r.language = vocrin_detected_language(s);
  r.timestamp_kind = vocrin_returned_timestamp_kind(s);
  // All three counts are needed before the first loop, because tokens refer to words, words to
  // tokens, and segments to both.
  const int32_t n_tokens = vocrin_n_tokens(s), n_words = vocrin_n_words(s), n_segments = vocrin_n_segments(s);
  for (int32_t i = 0; i < n_tokens; ++i) {
    vocrin_token t;
    // Fills in the record's struct_size, which the getter checks: a token record that claims 47
    // bytes is refused in the refusal test.
    vocrin_token_init(&t);
    // The ASSERT macros need a function that returns void, so a failure here does not stop the
    // loop. That is why the code below guards against a null text itself.
    EXPECT_EQ(vocrin_get_token(s, i, &t), VOCRIN_STATUS_OK);
    EXPECT_NE(t.text, nullptr) << "token " << i;
    EXPECT_LE(t.start_ms, t.end_ms) << "token " << i;
    // An index of -1 passes as a token that belongs to no word; any other has to name an existing
    // word.
    EXPECT_TRUE(t.word_index >= -1 && t.word_index < n_words) << "token " << i << " in word " << t.word_index;
    r.tokens.push_back(std::to_string(t.id) + ":" + (t.text != nullptr ? t.text : "") + span(t.start_ms, t.end_ms));
  }
  for (int32_t i = 0; i < n_words; ++i) {
    vocrin_word w;
    vocrin_word_init(&w);
    EXPECT_EQ(vocrin_get_word(s, i, &w), VOCRIN_STATUS_OK);
    EXPECT_NE(w.text, nullptr) << "word " << i;
    EXPECT_LE(w.start_ms, w.end_ms) << "word " << i;
    // The range may be empty but may not run past the tokens: with 5 tokens, first 3 and count 2
    // pass, first 3 and count 3 fail.
    EXPECT_TRUE(w.first_token >= 0 && w.n_tokens >= 0 && w.first_token + w.n_tokens <= n_tokens) << "word " << i;
    r.words.push_back(std::string(w.text != nullptr ? w.text : "") + span(w.start_ms, w.end_ms));
  }
  for (int32_t i = 0; i < n_segments; ++i) {
    vocrin_segment g;
    vocrin_segment_init(&g);
    EXPECT_EQ(vocrin_get_segment(s, i, &g), VOCRIN_STATUS_OK);
    EXPECT_NE(g.text, nullptr) << "segment " << i;
    EXPECT_LE(g.start_ms, g.end_ms) << "segment " << i;
    EXPECT_TRUE(g.first_token >= 0 && g.n_tokens >= 0 && g.first_token + g.n_tokens <= n_tokens) << "segment " << i;
    // Segments carry two ranges, one into the tokens and one into the words, and each is held
    // against its own count.
    EXPECT_TRUE(g.first_word >= 0 && g.n_words >= 0 && g.first_word + g.n_words <= n_words) << "segment " << i;
    r.segments.push_back(std::string(g.text != nullptr ? g.text : "") + span(g.start_ms, g.end_ms));
  }
  for (int32_t i = 0; i < vocrin_n_speaker_segments(s); ++i) {
    vocrin_speaker_segment g;
    vocrin_speaker_segment_init(&g);
    EXPECT_EQ(vocrin_get_speaker_segment(s, i, &g), VOCRIN_STATUS_OK);
    // Strictly less, unlike the checks above: a speaker segment of no length is a fault, while a
    // token, word or segment may start and end at the same time.
    EXPECT_LT(g.start_ms, g.end_ms) << "speaker segment " << i;
    r.speakers.push_back(std::to_string(g.speaker) + span(g.start_ms, g.end_ms));
  }
  return r;
}

// One entry of a batched run, in the same form.
Result read_batch_entry(const vocrin::RunResult& e) {
  // Reads the entry's fields directly, as no getter is involved. The strings have to be built
  // exactly as in read_session, since a batch entry is compared with the result of a single run.
  Result r;
  r.status = e.status;
  r.valid = e.valid;
  // Leaving everything else at its default is also what with_refusals expects of a refused entry,
  // which would not compare equal if old text were copied here.
  if (!e.valid) return r;  // the getters show nothing of an invalid result
  r.text = e.text;
  r.raw = e.raw_text;
  r.language = e.language;
  r.timestamp_kind = e.timestamp_kind;
  for (const auto& t : e.tokens) r.tokens.push_back(std::to_string(t.id) + ":" + t.text + span(t.start_ms, t.end_ms));
  for (const auto& w : e.words) r.words.push_back(w.text + span(w.start_ms, w.end_ms));
  for (const auto& g : e.segments) r.segments.push_back(g.text + span(g.start_ms, g.end_ms));
  for (const auto& g : e.speaker_segments) r.speakers.push_back(std::to_string(g.speaker) + span(g.start_ms, g.end_ms));
  return r;
}

// Checks the form of the sequences, a lead byte and its continuation bytes, and not the value of
// the code point they encode. An empty string passes.
bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length: 0xE2 shifted right by 4 is 0xE, so three bytes. A
    // continuation byte such as 0x82 matches no pattern, gives 0 and is refused as a start.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Comes before the inner loop so that it cannot read past the end. The two bytes E2 82 alone
    // fail here, since 0 + 3 is more than 2.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// ---- opening and running -------------------------------------------------------------------

struct Opened {
  // Owns the model and the session made from it. Copying is deleted because two owners would free
  // the same handles twice.
  vocrin_model* model = nullptr;
  vocrin_session* session = nullptr;
  Opened() = default;
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  ~Opened() {
    // The session goes first because it was made from the model. After an open that failed
    // halfway, one or both pointers are still null here.
    vocrin_session_free(session);
    vocrin_model_free(model);
  }
};

// Loaded on the CPU; `kind` is the placement kind the session is made for (a GPU-class kind takes
// the accelerator paths while the computation stays on the CPU).
void open(Opened& o, const std::string& path, int32_t kind = vocrin::kBackendCpu) {
  // A failed ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to end the test instead of going on with a null session.
  ASSERT_FALSE(path.empty());
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  ASSERT_EQ(vocrin_model_load_file(path.c_str(), &lp, &o.model), VOCRIN_STATUS_OK);
  // Has to stand between the load and the session's creation: before, there is no model to change,
  // and afterwards the session would already be made for the CPU kind.
  o.model->placement.primary_kind = kind;
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  // A fixed count, so that the comparison with a session of three threads later on really compares
  // two different counts.
  sp.n_threads = 2;
  ASSERT_EQ(vocrin_session_init(o.model, &sp, &o.session), VOCRIN_STATUS_OK);
}

// The fixture writes the tiny model and prepares the run parameters, but opens nothing: a test
// calls open itself, with the placement it wants, and may do so more than once on the same file.
class FamilySweep : public testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    // Comes first so that a row whose architecture is not registered fails with this message and
    // not with a confusing load error. It is the counterpart of the test that looks for families
    // without a row.
    ASSERT_NE(vocrin::find_arch_ops(family().arch), nullptr) << "the row's family is not built in";
    path_ = family().model.write();
    ASSERT_FALSE(path_.empty());
    vocrin_run_params_init(&params_);
    // The helpers below pass params_, and tests that change a setting start from a copy of it, so
    // the row's extension stays in those runs too.
    params_.extension = family().model.run_extension;
  }
  const Family& family() const { return GetParam(); }
  // Known once the model is loaded, so the clips are made after open.
  int32_t sample_rate(const Opened& o) const { return o.model->caps.sample_rate; }

  // Reads the result at once, because the next run on the session replaces it.
  Result run(const Opened& o, const std::vector<float>& pcm) const {
    return read_session(o.session, vocrin_run(o.session, pcm.data(), int32_t(pcm.size()), &params_));
  }
  std::vector<Result> singles(const Opened& o, const Audio& a) const {
    std::vector<Result> out;
    for (const auto& c : a.clips) out.push_back(run(o, c));
    return out;
  }
  std::vector<Result> batch(const Opened& o, const Audio& a) const { return batch(o, a.ptrs, a.counts); }
  // Calls the operation through the family's table and not through vocrin_run. `want` is the
  // status of the whole call; the statuses of the single utterances are in the returned entries.
  std::vector<Result> batch(const Opened& o, const std::vector<const float*>& ptrs, const std::vector<int32_t>& counts,
                            vocrin_status want = VOCRIN_STATUS_OK) const {
    // Without this a second batch of three clips would return six entries and fail the comparison
    // with the three expected.
    o.session->batch_results.clear();  // the operation appends
    EXPECT_EQ(o.model->ops->run_batch(o.session, ptrs.data(), counts.data(), int32_t(ptrs.size()), &params_), want);
    std::vector<Result> out;
    // Whatever the operation left is returned, in its order, so a missing, extra or swapped entry
    // shows when the vectors are compared.
    for (const auto& e : o.session->batch_results) out.push_back(read_batch_entry(e));
    return out;
  }

  std::string path_;
  vocrin_run_params params_{};
};

// The clips with a null buffer and a buffer of no samples between them.
std::pair<std::vector<const float*>, std::vector<int32_t>> with_unusable_items(const Audio& a) {
  // Tries each fault alone: the second item is null with a positive count, the fourth a real
  // buffer with a count of 0. The usable clips 0, 1 and 2 end up at positions 0, 2 and 4.
  return {{a.ptrs[0], nullptr, a.ptrs[1], a.ptrs[2], a.ptrs[2]},
          {a.counts[0], a.counts[1], a.counts[1], 0, a.counts[2]}};
}
std::vector<Result> with_refusals(const std::vector<Result>& want) {
  // Follows the positions of with_unusable_items, so the two functions have to be changed
  // together. Apart from its status the refused entry is a default Result.
  Result refused;
  refused.status = VOCRIN_STATUS_INVALID_ARGUMENT;
  return {want[0], refused, want[1], refused, want[2]};
}

// What a run gives: its text, or a diarizer's speaker segments.
std::string what(const Result& r) {
  // A diarizer's text is empty, so comparing texts alone would find all its results equal. Its
  // speaker segments are appended, for example " 0@0-500".
  std::string out = r.text;
  for (const auto& s : r.speakers) out += " " + s;
  return out;
}

// A run that produced a result: text, valid UTF-8, a granularity the model offers; a diarizer's
// speaker segments and no text.
void expect_a_transcript(const Result& r, const vocrin_capabilities& caps, bool diarizer = false) {
  // A truncated output counts as a transcript, since its text is still there to be checked.
  EXPECT_TRUE(r.status == VOCRIN_STATUS_OK || r.status == VOCRIN_STATUS_OUTPUT_TRUNCATED) << r.status;
  EXPECT_TRUE(r.valid);
  if (diarizer) {
    EXPECT_TRUE(r.text.empty() && r.tokens.empty() && r.segments.empty()) << r.text;
    EXPECT_FALSE(r.speakers.empty()) << "the tiny diarizer finds speakers";
    EXPECT_EQ(r.timestamp_kind, VOCRIN_TIMESTAMPS_NONE);
    // Leaves before the text checks, which a diarizer would fail by design.
    return;
  }
  EXPECT_FALSE(r.text.empty()) << "the tiny model's decode gives text";
  EXPECT_TRUE(valid_utf8(r.text)) << r.text;
  // The kinds are ordered numbers, a higher one being finer, so a result may be coarser than what
  // the model offers but not finer. No timestamps at all is accepted apart from that order.
  EXPECT_TRUE(r.timestamp_kind == VOCRIN_TIMESTAMPS_NONE || r.timestamp_kind <= caps.timestamps)
      << "returned " << r.timestamp_kind << ", model offers " << caps.timestamps;
}

TEST(FamilySweepRows, EveryBuiltInFamilyHasItsRow) {
  for (size_t i = 0; i < vocrin::arch_count(); ++i) {
    const char* arch = vocrin::arch_name(i);
    if (vocrin::find_arch_ops(arch) == nullptr) continue;  // not built in under this name
    bool found = false;
    // One of the two is turned into a std::string because == on two char pointers would compare
    // addresses and not names.
    for (const Family& f : kFamilies) found = found || std::string(f.arch) == arch;
    EXPECT_TRUE(found) << arch << " is built in and needs its row in family_rows.cpp";
  }
}

// The streaming dictation test covers every family whose tiny model streams.
TEST(FamilySweepRows, EveryStreamingFamilyHasItsStreamingDictation) {
  for (const vocrin_test::FamilyRow& r : vocrin_test::family_rows()) {
    bool streams = false;
    // One streaming model among the family's sweep models is enough to require a live dictation
    // case.
    for (const vocrin_test::SweepModel& m : r.sweep) streams = streams || m.caps.streaming != 0;
    // Comparing the two truth values checks both directions: a streaming family without a
    // dictation case fails, and so does a dictation case in a row whose models do not stream.
    EXPECT_EQ(streams, !r.streaming.empty()) << r.arch << ": a streaming family dictates live, no other one does";
  }
}

TEST_P(FamilySweep, LoadsWithTheCapabilitiesItDeclares) {
  Opened o;
  ASSERT_NO_FATAL_FAILURE(open(o, path_));
  EXPECT_STREQ(vocrin_model_arch_string(o.model), family().arch);
  const vocrin_arch_ops* ops = o.model->ops;
  ASSERT_NE(ops, nullptr);
  // Compares addresses: the model has to point at the registered table itself, not at an equal
  // copy.
  EXPECT_EQ(ops, vocrin::find_arch_ops(family().arch)) << "the model holds its family's table";
  EXPECT_NE(ops->session_init, nullptr);
  EXPECT_NE(ops->run, nullptr);
  // Equality of two truth values again: a missing batch operation fails, and so does one in a
  // family whose row says it has none.
  EXPECT_EQ(ops->run_batch != nullptr, !family().model.diarizer && !family().model.no_batch);
  ASSERT_NE(vocrin_model_variant_string(o.model), nullptr);
  EXPECT_STRNE(vocrin_model_variant_string(o.model), "");
  EXPECT_STRNE(vocrin_model_backend(o.model), "") << "placed on a named backend";
  // All 64 bits are asked, so an undeclared feature fails as much as a missing one. With features
  // 5, bits 0 and 2 must answer 1 and the other 62 must answer 0.
  for (uint32_t bit = 0; bit < 64; ++bit)
    EXPECT_EQ(vocrin_model_supports(o.model, bit), int32_t((family().model.caps.features >> bit) & 1)) << "feature " << bit;
  // Asked outside the loop because shifting a 64-bit value by 64 is undefined in C++. The library
  // has to answer 0 for a bit past the last.
  EXPECT_EQ(vocrin_model_supports(o.model, 64), 0);

  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  ASSERT_EQ(vocrin_model_get_capabilities(o.model, &caps), VOCRIN_STATUS_OK);
  EXPECT_EQ(caps.struct_size, sizeof caps);
  EXPECT_GT(caps.sample_rate, 0);
  EXPECT_EQ(caps.timestamps, family().model.caps.timestamps);
  EXPECT_EQ(caps.lang_detect, family().model.caps.lang_detect);
  EXPECT_EQ(caps.translate, family().model.caps.translate);
  EXPECT_EQ(caps.streaming, family().model.caps.streaming);
  EXPECT_GE(caps.max_audio_ms, 0);
  // Goes one way only: a model that does not stream may still belong to a family whose table has
  // these operations.
  if (caps.streaming) {
    EXPECT_TRUE(ops->stream_begin != nullptr && ops->stream_feed != nullptr && ops->stream_finalize != nullptr)
        << "a streaming model's table has the stream operations";
  }
  EXPECT_GE(caps.n_languages, 0);
  // The list pointer is null exactly when the count is 0, so callers can test either one.
  EXPECT_EQ(caps.languages != nullptr, caps.n_languages > 0);
  for (int32_t i = 0; i < caps.n_languages; ++i) EXPECT_NE(caps.languages[i], nullptr) << i;
  EXPECT_GE(caps.n_target_languages, 0);
  EXPECT_EQ(caps.target_languages != nullptr, caps.n_target_languages > 0);
  for (int32_t i = 0; i < caps.n_target_languages; ++i) EXPECT_NE(caps.target_languages[i], nullptr) << i;

  vocrin_timings t;
  vocrin_timings_init(&t);
  ASSERT_EQ(vocrin_get_timings(o.session, &t), VOCRIN_STATUS_OK);
  EXPECT_GT(t.load_ms, 0.0f) << "the load records its time";
  // The sum of times that are not negative is 0 only if each is, which is why one comparison
  // covers the three phases.
  EXPECT_EQ(t.t1_ms + t.t2_ms + t.t3_ms, 0.0f) << "no run yet";
  // Before the first run the getters answer with an empty string and a count of 0, not with null.
  EXPECT_STREQ(vocrin_full_text(o.session), "");
  EXPECT_EQ(vocrin_n_tokens(o.session), 0);
}

TEST_P(FamilySweep, RunsGiveTheSameResultEveryTime) {
  Opened o;
  ASSERT_NO_FATAL_FAILURE(open(o, path_));
  const Audio a(sample_rate(o));
  // The reference that the remaining comparisons of this test are held against.
  const Result first = run(o, a.clips[0]);
  expect_a_transcript(first, o.model->caps, family().model.diarizer);
  vocrin_timings t;
  vocrin_timings_init(&t);
  ASSERT_EQ(vocrin_get_timings(o.session, &t), VOCRIN_STATUS_OK);
  EXPECT_GT(t.t1_ms + t.t2_ms + t.t3_ms, 0.0f) << "the run records its phase times";
  // Checked right after a run, when scheduler and compute context would still be there if the run
  // had not released them.
  EXPECT_EQ(o.session->sched, nullptr) << "an idle session holds no compute resources";
  EXPECT_EQ(o.session->compute_ctx, nullptr);

  EXPECT_EQ(run(o, a.clips[0]), first) << "the same audio again";
  const Result other = run(o, a.clips[2]);
  expect_a_transcript(other, o.model->caps, family().model.diarizer);
  // Keeps the repetition checks meaningful: a model that ignored its input would give the same
  // result every time and pass all of them.
  EXPECT_NE(what(other), what(first)) << "other audio, other text (the audio reaches the decode)";
  // Clip 2 is the longest, so state or buffers it left behind in the session would show in this
  // shorter run.
  EXPECT_EQ(run(o, a.clips[0]), first) << "after a longer utterance in between";

  // A second session of the same model on another thread count gives the same, also while the
  // first one holds its result; then one at the default count, which follows the machine's load.
  vocrin_session_params three;
  vocrin_session_params_init(&three);
  three.n_threads = 3;
  vocrin_session* second = nullptr;
  ASSERT_EQ(vocrin_session_init(o.model, &three, &second), VOCRIN_STATUS_OK);
  EXPECT_EQ(read_session(second, vocrin_run(second, a.clips[0].data(), a.counts[0], &params_)), first) << "3 threads";
  vocrin_session_free(second);
  second = nullptr;
  // Null parameters ask for the defaults, in contrast to the explicit three threads above.
  ASSERT_EQ(vocrin_session_init(o.model, nullptr, &second), VOCRIN_STATUS_OK);
  EXPECT_EQ(read_session(second, vocrin_run(second, a.clips[0].data(), a.counts[0], &params_)), first);
  vocrin_session_free(second);
  // No run happens on the first session here; it is read again to show that the second sessions'
  // runs did not disturb its result.
  EXPECT_EQ(read_session(o.session, first.status), first);
}

TEST_P(FamilySweep, RunsWithEverySessionSetting) {
  Opened o;
  ASSERT_NO_FATAL_FAILURE(open(o, path_));
  const Audio a(sample_rate(o));
  {
    SCOPED_TRACE("no run params");
    // Null parameters leave out the row's extension as well, and with it what makes some families'
    // decodes reproducible. So the form of the result is checked and not its equality with another
    // run.
    expect_a_transcript(read_session(o.session, vocrin_run(o.session, a.ptrs[0], a.counts[0], nullptr)), o.model->caps,
                        family().model.diarizer);
  }
  if (o.model->caps.n_languages > 0) {
    SCOPED_TRACE("the model's first language");
    vocrin_run_params p = params_;
    // The first listed language stands for all of them. Models that list none skip this block.
    p.language = o.model->caps.languages[0];
    expect_a_transcript(read_session(o.session, vocrin_run(o.session, a.ptrs[0], a.counts[0], &p)), o.model->caps,
                        family().model.diarizer);
  }
  // These are the accepted values; 3 is refused in the refusal test. The results are not compared
  // with each other, as another number format may change the decode.
  for (int32_t kv_type : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "kv_type " << kv_type);
    vocrin_session_params sp;
    vocrin_session_params_init(&sp);
    sp.kv_type = kv_type;
    vocrin_session* s = nullptr;
    ASSERT_EQ(vocrin_session_init(o.model, &sp, &s), VOCRIN_STATUS_OK);
    expect_a_transcript(read_session(s, vocrin_run(s, a.ptrs[1], a.counts[1], &params_)), o.model->caps,
                        family().model.diarizer);
    vocrin_session_free(s);
  }
}

// Answers "stop" from its `from`-th question on.
struct StopAfter {
  int from;
  int asked = 0;
  static int32_t ask(void* self) {
    auto* a = static_cast<StopAfter*>(self);
    // Counts before comparing, so from = 1 stops at the first question, while from = 3 answers 0,
    // 0, 1 and then stays at 1.
    return ++a->asked >= a->from ? 1 : 0;
  }
};

TEST_P(FamilySweep, AbortStopsRunsAndBatches) {
  // Both kinds are tried because a GPU-class placement takes other paths, which have to ask the
  // callback too.
  for (int32_t kind : {int32_t(vocrin::kBackendCpu), int32_t(vocrin::kBackendVulkan)}) {
    SCOPED_TRACE(vocrin::backend_kind_name(kind));
    Opened o;
    ASSERT_NO_FATAL_FAILURE(open(o, path_, kind));
    const Audio a(sample_rate(o));
    // Taken before the callback is set, as the result that the run after the abort has to
    // reproduce.
    const Result want = run(o, a.clips[0]);
    StopAfter stop{1};
    vocrin_session_set_abort_callback(o.session, StopAfter::ask, &stop);
    EXPECT_EQ(vocrin_run(o.session, a.ptrs[0], a.counts[0], &params_), VOCRIN_STATUS_ABORTED);
    // Shows that the status came from asking the callback and not from some other way out.
    EXPECT_GT(stop.asked, 0);
    EXPECT_EQ(o.session->aborted, 1);
    // Makes the emptiness check below speak about this batch alone.
    o.session->batch_results.clear();
    if (o.model->ops->run_batch != nullptr) {
      EXPECT_EQ(o.model->ops->run_batch(o.session, a.ptrs.data(), a.counts.data(), a.n(), &params_),
                VOCRIN_STATUS_ABORTED);
      EXPECT_TRUE(o.session->batch_results.empty()) << "stopped before the first utterance";
    }
    // The counter stays past its limit, so a callback left in place would stop the next run as
    // well.
    vocrin_session_set_abort_callback(o.session, nullptr, nullptr);
    EXPECT_EQ(run(o, a.clips[0]), want) << "the next run after an abort";
    // The flag belongs to the last run: the abort set it and the next run cleared it.
    EXPECT_EQ(o.session->aborted, 0);
  }
}

TEST_P(FamilySweep, BatchGivesEveryUtteranceWhatItsOwnRunGives) {
  Opened o;
  ASSERT_NO_FATAL_FAILURE(open(o, path_));
  if (o.model->ops->run_batch == nullptr) GTEST_SKIP() << "the family has no batch operation";
  const Audio a(sample_rate(o));
  const std::vector<Result> want = singles(o, a);
  for (const Result& r : want) expect_a_transcript(r, o.model->caps);
  // Compares all three pairs. If two clips shared a text, swapping their results could go
  // unnoticed.
  ASSERT_TRUE(want[0].text != want[1].text && want[1].text != want[2].text && want[0].text != want[2].text)
      << "the row's tiny model gives each clip its own text, so that a batch that mixes them up shows";
  EXPECT_EQ(batch(o, a), want);
  EXPECT_EQ(batch(o, a), want) << "a second batch on the same session";

  EXPECT_EQ(batch(o, with_unusable_items(a).first, with_unusable_items(a).second), with_refusals(want))
      << "buffers no run takes get status 1 of their own and do not fail the others";
  std::vector<int32_t> counts = a.counts;
  // The size is tested first and && stops there on a failure, so entry 0 is not read from an empty
  // list. The call also has to come before batch_results is looked at, which it fills.
  EXPECT_TRUE(batch(o, {nullptr}, {0}).size() == 1 &&
              o.session->batch_results[0].status == VOCRIN_STATUS_INVALID_ARGUMENT)
      << "a batch of one null buffer";
  // A bad number of items fails the whole call and leaves no entries, unlike a bad buffer among
  // good ones, which gets an entry with a status of its own.
  for (int32_t n : {0, -1}) {
    SCOPED_TRACE(n);
    o.session->batch_results.clear();
    EXPECT_EQ(o.model->ops->run_batch(o.session, a.ptrs.data(), counts.data(), n, &params_),
              VOCRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(o.session->batch_results.empty());
  }
  EXPECT_EQ(o.model->ops->run_batch(o.session, nullptr, counts.data(), a.n(), &params_),
            VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(o.model->ops->run_batch(o.session, a.ptrs.data(), nullptr, a.n(), &params_),
            VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(o.model->ops->run_batch(nullptr, a.ptrs.data(), counts.data(), a.n(), &params_),
            VOCRIN_STATUS_INVALID_ARGUMENT);
  // Besides showing that the session still works, this leaves three entries behind, which the
  // refused run just below has to find untouched.
  EXPECT_EQ(batch(o, a), want) << "after the refused batches";

  // A refused run leaves the batch's results alone; a run that starts clears them.
  EXPECT_EQ(vocrin_run(o.session, a.ptrs[0], 0, &params_), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(o.session->batch_results.size(), size_t(a.n()));
  EXPECT_EQ(run(o, a.clips[1]), want[1]) << "a run after the batch";
  EXPECT_TRUE(o.session->batch_results.empty());
}

TEST_P(FamilySweep, GpuClassPlacementGivesTheCpuResults) {
  // With the model's default granularity and with none (the batched decodes differ in both).
  for (int32_t timestamps : {VOCRIN_TIMESTAMPS_DEFAULT, VOCRIN_TIMESTAMPS_NONE}) {
    SCOPED_TRACE(testing::Message() << "timestamps " << timestamps);
    // Changes the fixture's own parameters, which singles, batch and run all pass. gtest makes a
    // new fixture for each test, so the change does not reach the others.
    params_.timestamps = timestamps;
    std::vector<Result> want;
    {
      // The block frees the CPU model before the second one is loaded; `want` outlives it because
      // it holds copies and no pointers into the session.
      Opened cpu;
      ASSERT_NO_FATAL_FAILURE(open(cpu, path_));
      want = singles(cpu, Audio(sample_rate(cpu)));
    }
    Opened gpu;
    ASSERT_NO_FATAL_FAILURE(open(gpu, path_, vocrin::kBackendVulkan));
    const Audio a(sample_rate(gpu));
    EXPECT_EQ(singles(gpu, a), want) << "one by one";
    // Families without a batch operation still have their single runs compared, at both timestamp
    // settings.
    if (gpu.model->ops->run_batch == nullptr) continue;
    EXPECT_EQ(batch(gpu, a), want) << "decoded together";
    EXPECT_EQ(batch(gpu, a), want) << "decoded together again on the same session";
    EXPECT_EQ(batch(gpu, with_unusable_items(a).first, with_unusable_items(a).second), with_refusals(want))
        << "decoded together, with buffers no run takes among them";
    EXPECT_EQ(run(gpu, a.clips[2]), want[2]) << "a run after the batches";
  }
}

// A stream on a streaming model's session: the refusals around it, the audio fed in chunks of
// unequal sizes, and the finalised text equal to the offline run's `text`. `rp` carries no extension.
void expect_stream_ends_like_the_run(vocrin_session* s, const vocrin_run_params& rp, const std::vector<float>& pcm,
                                     const std::string& text) {
  vocrin_stream_update u;
  vocrin_stream_update_init(&u);
  vocrin_run_params translate = rp;
  // The check expects a streaming model not to translate. The refused begin must leave the session
  // idle, which the feed after it confirms by being refused as well.
  translate.task = VOCRIN_TASK_TRANSLATE;
  EXPECT_EQ(vocrin_stream_begin(s, &translate, nullptr), VOCRIN_STATUS_UNSUPPORTED_TASK);
  EXPECT_EQ(vocrin_stream_feed(s, pcm.data(), 100, &u), VOCRIN_STATUS_INVALID_ARGUMENT) << "before begin";
  // An ASSERT, because nothing below makes sense without an open stream.
  ASSERT_EQ(vocrin_stream_begin(s, &rp, nullptr), VOCRIN_STATUS_OK);
  EXPECT_EQ(vocrin_stream_begin(s, &rp, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT) << "already streaming";
  EXPECT_EQ(vocrin_run(s, pcm.data(), int32_t(pcm.size()), &rp), VOCRIN_STATUS_INVALID_ARGUMENT)
      << "no run while streaming";
  const int32_t n = int32_t(pcm.size());
  // For n = 24000 the cuts are 0, 3428, 8000, 12017, 23877 and 24000, giving chunks of 3428, 4572,
  // 4017, 11860 and 123 samples. They rise strictly only if n is above 280, which all the clips
  // are by far.
  const int32_t cuts[] = {0, n / 7, n / 3, n / 2 + 17, n - 123, n};
  int32_t revision = 0;
  // Six cuts bound five chunks; the scripted test below counts on exactly five feeds.
  for (size_t k = 0; k + 1 < std::size(cuts); ++k) {
    SCOPED_TRACE(testing::Message() << "chunk " << k);
    ASSERT_EQ(vocrin_stream_feed(s, pcm.data() + cuts[k], cuts[k + 1] - cuts[k], &u), VOCRIN_STATUS_OK);
    EXPECT_EQ(u.is_final, 0);
    // The revision may stay the same when a chunk changes nothing, but it may not go back.
    EXPECT_GE(u.revision, revision);
    revision = u.revision;
  }
  ASSERT_EQ(vocrin_stream_finalize(s, &u), VOCRIN_STATUS_OK);
  EXPECT_EQ(u.is_final, 1);
  // The scripted test below searches the failure messages for "the run does", so this wording
  // cannot change without changing the search.
  EXPECT_STREQ(vocrin_full_text(s), text.c_str()) << "the stream ends where the run does";
  vocrin_stream_text st;
  vocrin_stream_text_init(&st);
  ASSERT_EQ(vocrin_stream_get_text(s, &st), VOCRIN_STATUS_OK);
  // Both parts are checked: text still held as tentative after the end would be lost to a caller
  // who stores only the committed part.
  EXPECT_STREQ(st.committed, text.c_str()) << "finalising commits the whole text";
  EXPECT_STREQ(st.tentative, "");
  EXPECT_EQ(vocrin_stream_feed(s, pcm.data(), 100, &u), VOCRIN_STATUS_INVALID_ARGUMENT) << "after finalize";
  EXPECT_EQ(vocrin_stream_finalize(s, &u), VOCRIN_STATUS_INVALID_ARGUMENT) << "after finalize";
  // Returns the session to idle and clears the text. Callers rely on that: they start a run or a
  // second stream on the same session next.
  vocrin_stream_reset(s);
  EXPECT_STREQ(vocrin_full_text(s), "");
}

TEST_P(FamilySweep, StreamsOrRefusesToStream) {
  Opened o;
  ASSERT_NO_FATAL_FAILURE(open(o, path_));
  const Audio a(sample_rate(o));
  // The longest clip, which gives the stream the most audio to go through.
  const std::vector<float>& pcm = a.clips[2];
  // Serves both branches: its text is what a stream has to end on, and the whole result is what
  // refused stream calls have to leave in place.
  const Result offline = run(o, pcm);
  vocrin_run_params rp = params_;
  rp.extension = nullptr;  // run extensions do not apply to streams
  if (o.model->caps.streaming) {
    expect_stream_ends_like_the_run(o.session, rp, pcm, offline.text);
    EXPECT_EQ(run(o, pcm), offline) << "a run after the stream";
    return;
  }
  vocrin_stream_update u;
  vocrin_stream_update_init(&u);
  // Valid arguments reach the capability check and get NOT_IMPLEMENTED. Feed and finalize below
  // get INVALID_ARGUMENT instead, because no stream is open.
  EXPECT_EQ(vocrin_stream_begin(o.session, &rp, nullptr), VOCRIN_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(vocrin_stream_begin(o.session, nullptr, nullptr), VOCRIN_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(vocrin_stream_feed(o.session, pcm.data(), int32_t(pcm.size()), &u), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vocrin_stream_finalize(o.session, &u), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(o.session->stream_state, vocrin::kStreamIdle);
  EXPECT_EQ(read_session(o.session, offline.status), offline) << "the refusals leave the run's result";
}

// The stream checks on a scripted streaming family in place of the built-in one, one whose
// stream ends on the run's text and one whose stream ends elsewhere.
TEST(FamilySweepStreamChecks, HoldForAStreamThatEndsLikeTheRunAndFailForOneThatDoesNot) {
  // Declared before the model, so it is destroyed after it and the scripted family is still in
  // place when the model is freed.
  vocrin_test::TestFamily family("moonshine_streaming");
  vocrin_test::Script& sc = vocrin_test::script();
  // The run and the final hypothesis agree here, so the first pass through the checks has to
  // succeed.
  sc.run_text = "hello world";
  sc.hypotheses = {{"hello"}, {"hello wor"}, {"hello world"}};
  sc.has_final_hypothesis = true;
  sc.final_hypothesis = {"hello world"};
  const std::string path =
      vocrin_test::write_gguf(vocrin_test::temp_path("sweep_streaming.gguf"), "moonshine_streaming");
  Opened o;
  ASSERT_NO_FATAL_FAILURE(open(o, path));
  // Copies the clip out of a temporary Audio, which is gone at the end of this line.
  const std::vector<float> pcm = Audio(16000).clips[0];
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  ASSERT_EQ(vocrin_run(o.session, pcm.data(), int32_t(pcm.size()), &rp), VOCRIN_STATUS_OK);
  expect_stream_ends_like_the_run(o.session, rp, pcm, vocrin_full_text(o.session));
  // The five chunks and nothing more: the feeds before begin and after finalize were refused
  // without reaching the family. The same holds for the second finalize on the next line.
  EXPECT_EQ(sc.feeds, 5);
  EXPECT_EQ(sc.finalizes, 1);

  // The run's text stays "hello world" while the stream now ends elsewhere, so the comparison
  // inside the checks has to fail.
  sc.final_hypothesis = {"hello there"};
  testing::TestPartResultArray failures;
  {
    // While this object lives, failures on this thread go into `failures` and do not fail the
    // test. The inner block ends it before the EXPECT below, which has to report normally.
    testing::ScopedFakeTestPartResultReporter intercept(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    expect_stream_ends_like_the_run(o.session, rp, pcm, "hello world");
  }
  bool caught = false;
  for (int i = 0; i < failures.size(); ++i)
    caught = caught || std::string(failures.GetTestPartResult(i).message()).find("the run does") != std::string::npos;
  EXPECT_TRUE(caught) << "a stream that ends elsewhere than the run fails the check";
}

// An extension record of any tag: a header and room for the largest payload.
struct Extension {
  // Comes first so that a pointer to the record is also a pointer to its header.
  vocrin_ext_header header{};
  // Zeroed, and with 96 bytes more than the largest minimum size in kTags, 80. Reading as far as
  // the header claims therefore stays within the object.
  unsigned char payload[96] = {};
  Extension(uint32_t tag, uint64_t size) {
    // The size the record claims, which may be smaller than the object: 8 is passed to get a
    // header that is too short.
    header.struct_size = size;
    header.tag = tag;
  }
};

TEST_P(FamilySweep, RefusesWhatTheInterfaceRefuses) {
  Opened o;
  ASSERT_NO_FATAL_FAILURE(open(o, path_));
  const vocrin_capabilities& caps = o.model->caps;
  const Audio a(sample_rate(o));
  const std::vector<float>& pcm = a.clips[0];
  const int32_t n = int32_t(pcm.size());
  const Result reference = run(o, pcm);
  expect_a_transcript(reference, caps, family().model.diarizer);

  // Runs refused before the family's run: the previous result stays.
  struct Refusal {
    std::string name;
    // Spoils one setting of a fresh copy of the parameters, so that an expected status can be
    // traced to that setting.
    std::function<void(vocrin_run_params&)> edit;
    vocrin_status want;
  };
  // Values just outside the accepted range where it matters: 67 bytes is one short of the 68
  // required, and task, timestamps and itn are tried at -1 too.
  std::vector<Refusal> refusals = {
      {"run params shorter than 68 bytes", [](vocrin_run_params& p) { p.struct_size = 67; },
       VOCRIN_STATUS_BAD_STRUCT_SIZE},
      {"task 2", [](vocrin_run_params& p) { p.task = 2; }, VOCRIN_STATUS_INVALID_ARGUMENT},
      {"task -1", [](vocrin_run_params& p) { p.task = -1; }, VOCRIN_STATUS_INVALID_ARGUMENT},
      {"timestamps 5", [](vocrin_run_params& p) { p.timestamps = 5; }, VOCRIN_STATUS_INVALID_ARGUMENT},
      {"timestamps -1", [](vocrin_run_params& p) { p.timestamps = -1; }, VOCRIN_STATUS_INVALID_ARGUMENT},
      {"pnc 3", [](vocrin_run_params& p) { p.pnc = 3; }, VOCRIN_STATUS_INVALID_ARGUMENT},
      {"itn -1", [](vocrin_run_params& p) { p.itn = -1; }, VOCRIN_STATUS_INVALID_ARGUMENT},
      {"diarize 3", [](vocrin_run_params& p) { p.diarize = 3; }, VOCRIN_STATUS_INVALID_ARGUMENT},
  };
  // A model that offers token timestamps has nothing finer to be refused, so the case is added
  // only for the others.
  if (caps.timestamps < VOCRIN_TIMESTAMPS_TOKEN)
    refusals.push_back({"timestamps finer than the model's",
                        [](vocrin_run_params& p) { p.timestamps = VOCRIN_TIMESTAMPS_TOKEN; },
                        VOCRIN_STATUS_UNSUPPORTED_TIMESTAMPS});
  if (caps.n_languages > 0)
    refusals.push_back({"a language the model does not list", [](vocrin_run_params& p) { p.language = "zz-xx"; },
                        VOCRIN_STATUS_UNSUPPORTED_LANGUAGE});
  if (!caps.translate)
    refusals.push_back({"translation on a model that does not translate",
                        [](vocrin_run_params& p) { p.task = VOCRIN_TASK_TRANSLATE; }, VOCRIN_STATUS_UNSUPPORTED_TASK});
  // Held by pointer because the edits keep the records' addresses: growing the vector moves the
  // pointers and not the records. It has to outlive the loop that calls the edits.
  std::vector<std::unique_ptr<Extension>> extensions;
  auto with_extension = [&](uint32_t tag, uint64_t size) {
    extensions.push_back(std::make_unique<Extension>(tag, size));
    const void* ext = extensions.back().get();
    // Captures the address by value, so the edit does not depend on the local variable `ext`,
    // which ends with this call.
    return [ext](vocrin_run_params& p) { p.extension = ext; };
  };
  // The tag is a known one, and the answer is still BAD_STRUCT_SIZE, for its own family as well:
  // the size is judged before the tag.
  refusals.push_back(
      {"an extension header of 8 bytes", with_extension(VOCRIN_EXT_WHISPER_RUN, 8), VOCRIN_STATUS_BAD_STRUCT_SIZE});
  for (const Tag& t : kTags) {
    if (t.kind == VOCRIN_EXT_KIND_RUN && std::string(t.arch) == family().arch) continue;  // its own
    // Four bytes for the tag and a zero to end the string. The characters appear in the order the
    // tag has in memory.
    char name[5] = {};
    std::memcpy(name, &t.tag, 4);
    refusals.push_back({std::string("a run extension tagged ") + name, with_extension(t.tag, t.min_size),
                        VOCRIN_STATUS_INVALID_ARGUMENT});
  }
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Starts from params_ again each time, so one case's fault does not carry over into the next.
    vocrin_run_params p = params_;
    r.edit(p);
    EXPECT_EQ(vocrin_run(o.session, pcm.data(), n, &p), r.want);
  }
  EXPECT_EQ(vocrin_run(nullptr, pcm.data(), n, &params_), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vocrin_run(o.session, nullptr, n, &params_), VOCRIN_STATUS_INVALID_ARGUMENT);
  // INT32_MIN stands for the far end of the range, where negating or scaling the count would
  // overflow.
  for (int32_t count : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(vocrin_run(o.session, pcm.data(), count, &params_), VOCRIN_STATUS_INVALID_ARGUMENT);
  }

  // Stream entries: argument checks come before the model's streaming capability.
  vocrin_stream_params sp;
  vocrin_stream_params_init(&sp);
  // The expected INVALID_ARGUMENT holds for models that do not stream too, although the same call
  // with good parameters would tell them NOT_IMPLEMENTED.
  sp.commit_mode = 3;
  EXPECT_EQ(vocrin_stream_begin(o.session, nullptr, &sp), VOCRIN_STATUS_INVALID_ARGUMENT);
  // Reset so that the commit mode is valid again and the agreement depth is the one fault.
  vocrin_stream_params_init(&sp);
  sp.agreement_depth = 33;
  EXPECT_EQ(vocrin_stream_begin(o.session, nullptr, &sp), VOCRIN_STATUS_INVALID_ARGUMENT);
  // The depth is still 33, so getting BAD_STRUCT_SIZE shows that the size is checked before the
  // fields.
  sp.struct_size = 15;
  EXPECT_EQ(vocrin_stream_begin(o.session, nullptr, &sp), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  vocrin_run_params short_params = params_;
  short_params.struct_size = 67;
  EXPECT_EQ(vocrin_stream_begin(o.session, &short_params, nullptr), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  vocrin_stream_update u;
  vocrin_stream_update_init(&u);
  // No stream is open, yet the answer concerns the record: its size is checked before the stream's
  // state.
  u.struct_size = 39;
  EXPECT_EQ(vocrin_stream_feed(o.session, pcm.data(), n, &u), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  EXPECT_EQ(vocrin_stream_begin(nullptr, nullptr, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vocrin_stream_feed(nullptr, pcm.data(), n, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vocrin_stream_finalize(nullptr, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  // Returns nothing to check; the test is that the call comes back.
  vocrin_stream_reset(nullptr);

  EXPECT_EQ(read_session(o.session, reference.status), reference) << "no refusal touched the result";

  // Result getters: bad records, an index past the end, null handles.
  vocrin_token tok;
  vocrin_token_init(&tok);
  // A marker that the getter has to overwrite, without which the check for 0 would prove nothing.
  tok.id = 99;
  // The first index past the end. It is not an error: the call returns OK and hands back an
  // emptied record, so callers have to look at the text to notice.
  EXPECT_EQ(vocrin_get_token(o.session, vocrin_n_tokens(o.session), &tok), VOCRIN_STATUS_OK);
  EXPECT_EQ(tok.id, 0) << "cleared";
  EXPECT_EQ(tok.text, nullptr);
  EXPECT_EQ(vocrin_get_token(o.session, -1, &tok), VOCRIN_STATUS_OK);
  EXPECT_EQ(vocrin_get_token(o.session, 0, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  // A record that is too short is refused even though the index 0 may be valid.
  tok.struct_size = 47;
  EXPECT_EQ(vocrin_get_token(o.session, 0, &tok), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  vocrin_timings t;
  vocrin_timings_init(&t);
  EXPECT_EQ(vocrin_get_timings(nullptr, &t), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vocrin_get_timings(o.session, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  t.struct_size = 23;
  EXPECT_EQ(vocrin_get_timings(o.session, &t), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  // The getters without a status answer a null session as they answer one without a result.
  EXPECT_STREQ(vocrin_full_text(nullptr), "");
  EXPECT_EQ(vocrin_n_tokens(nullptr), 0);

  // Model and session arguments.
  vocrin_capabilities caps_out;
  vocrin_capabilities_init(&caps_out);
  EXPECT_EQ(vocrin_model_get_capabilities(nullptr, &caps_out), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vocrin_model_get_capabilities(o.model, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  caps_out.struct_size = 30;
  EXPECT_EQ(vocrin_model_get_capabilities(o.model, &caps_out), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  EXPECT_STREQ(vocrin_model_arch_string(nullptr), "");
  EXPECT_EQ(vocrin_model_supports(nullptr, 0), 0);
  struct SessionRefusal {
    const char* name;
    std::function<void(vocrin_session_params&)> edit;
    vocrin_status want;
  };
  const SessionRefusal session_refusals[] = {
      {"session params shorter than 16 bytes", [](vocrin_session_params& p) { p.struct_size = 15; },
       VOCRIN_STATUS_BAD_STRUCT_SIZE},
      {"negative thread count", [](vocrin_session_params& p) { p.n_threads = -1; }, VOCRIN_STATUS_INVALID_ARGUMENT},
      {"key/value type 3", [](vocrin_session_params& p) { p.kv_type = 3; }, VOCRIN_STATUS_INVALID_ARGUMENT},
      {"negative context", [](vocrin_session_params& p) { p.n_ctx = -1; }, VOCRIN_STATUS_INVALID_ARGUMENT},
  };
  for (const SessionRefusal& r : session_refusals) {
    SCOPED_TRACE(r.name);
    vocrin_session_params p;
    vocrin_session_params_init(&p);
    r.edit(p);
    // The value is only overwritten, never followed; starting from non-null is what lets the check
    // below see the clearing.
    vocrin_session* s = reinterpret_cast<vocrin_session*>(&p);  // any non-null value, cleared on refusal
    EXPECT_EQ(vocrin_session_init(o.model, &p, &s), r.want);
    EXPECT_EQ(s, nullptr);
  }
  // A copy of the handle: the refused call clears `s`, while o.session keeps its value, works on
  // below and is freed at the end.
  vocrin_session* s = o.session;
  EXPECT_EQ(vocrin_session_init(nullptr, nullptr, &s), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(vocrin_session_init(o.model, nullptr, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);

  // The session still works as before, and a request for no timestamps is one every model takes.
  EXPECT_EQ(run(o, pcm), reference);
  vocrin_run_params none = params_;
  none.timestamps = VOCRIN_TIMESTAMPS_NONE;
  const vocrin_status st = vocrin_run(o.session, pcm.data(), n, &none);
  // Truncation is accepted because the run may decode differently without timestamps and is not
  // compared with the reference.
  EXPECT_TRUE(st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED) << st;
  EXPECT_EQ(vocrin_returned_timestamp_kind(o.session), VOCRIN_TIMESTAMPS_NONE);
}

std::string row_name(const testing::TestParamInfo<Family>& info) {
  // Becomes part of the test's name, which gtest requires to be unique and made of letters, digits
  // and underscores. A family with several tiny models therefore needs `row` set to tell them
  // apart.
  return info.param.model.row != nullptr ? info.param.model.row : info.param.arch;
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, FamilySweep, testing::ValuesIn(kFamilies), row_name);

}  // namespace
