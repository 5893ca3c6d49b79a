// Sessions and runs: argument checks in their order, checks against the model, and the calls into
// the family's operation table.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "test_family.h"

namespace {

using vocrin_test::LogCapture;
using vocrin_test::script;
using vocrin_test::TestFamily;

// Gives each test a model file, a loaded model, an open session and default run parameters of its
// own, so settings a test changes on the model or session do not carry over to the next one.
class VocrinRun : public ::testing::Test {
 protected:
  // The file is named after the architecture, which keeps fixtures for different families from
  // overwriting each other's model. The metadata written here is what the language, target and
  // pair checks later compare with.
  explicit VocrinRun(const char* arch = "cohere_asr", vocrin_test::Slots slots = {}) : family_(arch, slots) {
    path_ = vocrin_test::write_gguf(vocrin_test::temp_path(std::string(arch) + ".gguf"), arch, [](gguf_context* g) {
      const char* langs[] = {"en", "de", "fr"};
      gguf_set_arr_str(g, "general.languages", langs, 3);
      const char* targets[] = {"de", "fr"};
      gguf_set_arr_str(g, "stt.translation.target_languages", targets, 2);
      // "fr" is a target language but en>fr is not a pair, which lets a test tell the pair check
      // from the target check.
      const char* pairs[] = {"en>de"};
      gguf_set_arr_str(g, "stt.translation.pairs", pairs, 1);
      gguf_set_val_str(g, "stt.variant", "test-v1");
    });
  }
  // Loading happens here and not in the constructor because googletest's fatal assertions cannot
  // be used in a constructor. A failure here skips the test body.
  void SetUp() override {
    model_ = vocrin_test::load_cpu(path_);
    ASSERT_NE(model_, nullptr);
    ASSERT_EQ(vocrin_session_init(model_, nullptr, &session_), 0);
    ASSERT_NE(session_, nullptr);
    vocrin_run_params_init(&params_);
  }
  // The session refers to the model, so it goes first. Googletest runs this even after a fatal
  // failure in SetUp, in which case either pointer can still be null.
  void TearDown() override {
    vocrin_session_free(session_);
    vocrin_model_free(model_);
    std::filesystem::remove(path_);
  }
  vocrin_status run() { return vocrin_run(session_, pcm_.data(), static_cast<int32_t>(pcm_.size()), &params_); }

  // Declared first and therefore destroyed last, so the test family is there for as long as the
  // rest of the fixture.
  TestFamily family_;
  std::string path_;
  vocrin_model* model_ = nullptr;
  vocrin_session* session_ = nullptr;
  vocrin_run_params params_{};
  // The parentheses matter: in braces, 1600 and 0.0f would be taken as a list of two elements, not
  // as a count and a value.
  std::vector<float> pcm_ = std::vector<float>(1600, 0.0f);
};

TEST_F(VocrinRun, ProducesAResultThatTheGettersRead) {
  // Null parameters must act like an initialised record.
  ASSERT_EQ(vocrin_run(session_, pcm_.data(), 1600, nullptr), 0);
  EXPECT_EQ(script().runs, 1);
  EXPECT_STREQ(vocrin_full_text(session_), "hello world");
  EXPECT_STREQ(vocrin_detected_language(session_), "en");
  EXPECT_EQ(vocrin_returned_timestamp_kind(session_), VOCRIN_TIMESTAMPS_SEGMENT);  // default resolves to the model's
  EXPECT_EQ(vocrin_n_segments(session_), 1);
  EXPECT_EQ(vocrin_n_words(session_), 2);
  vocrin_timings t;
  vocrin_timings_init(&t);
  ASSERT_EQ(vocrin_get_timings(session_, &t), 0);
  EXPECT_FLOAT_EQ(t.load_ms, 1.5f);
  EXPECT_FLOAT_EQ(t.t3_ms, 3.0f);
  EXPECT_EQ(script().encoder_forgets, 1);  // compute released after the run
}

TEST_F(VocrinRun, SessionInitChecks) {
  // A non-null junk value, so that the null found after the failed call shows that the output was
  // cleared and not merely left alone.
  vocrin_session* s = reinterpret_cast<vocrin_session*>(0x1);
  EXPECT_EQ(vocrin_session_init(model_, nullptr, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vocrin_session_init(nullptr, nullptr, &s), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
  vocrin_session_params p;
  vocrin_session_params_init(&p);
  // 15 is one byte below the smallest size that is accepted further down.
  p.struct_size = 15;
  EXPECT_EQ(vocrin_session_init(model_, &p, &s), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  vocrin_session_params_init(&p);
  p.n_threads = -1;
  EXPECT_EQ(vocrin_session_init(model_, &p, &s), VOCRIN_STATUS_INVALID_ARGUMENT);
  vocrin_session_params_init(&p);
  p.kv_type = 3;
  EXPECT_EQ(vocrin_session_init(model_, &p, &s), VOCRIN_STATUS_INVALID_ARGUMENT);
  vocrin_session_params_init(&p);
  p.n_ctx = -4;
  EXPECT_EQ(vocrin_session_init(model_, &p, &s), VOCRIN_STATUS_INVALID_ARGUMENT);
  // The record still carries n_ctx = -4 from the refused call above. Sixteen bytes end before that
  // field, so the bad value does no harm and the family is given 0.
  p.struct_size = 16;  // n_ctx is not read
  ASSERT_EQ(vocrin_session_init(model_, &p, &s), 0);
  EXPECT_EQ(script().session_n_ctx, 0);
  // Each successful init yields another session beside the fixture's own, and the test has to free
  // it before the model goes.
  vocrin_session_free(s);
  vocrin_session_params_init(&p);
  p.n_ctx = 512;
  ASSERT_EQ(vocrin_session_init(model_, &p, &s), 0);
  EXPECT_EQ(script().session_n_ctx, 512);
  vocrin_session_free(s);
}

TEST_F(VocrinRun, ArgumentChecks) {
  // A marker entry: whether it survives shows how far into vocrin_run a refused call got.
  session_->batch_results.push_back(vocrin::snapshot_result(session_, VOCRIN_STATUS_OK));
  EXPECT_EQ(vocrin_run(session_, pcm_.data(), 0, &params_), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(session_->batch_results.size(), 1u);  // untouched
  EXPECT_EQ(vocrin_run(session_, nullptr, 10, &params_), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vocrin_run(nullptr, pcm_.data(), 10, &params_), VOCRIN_STATUS_INVALID_ARGUMENT);
  // 64 is refused although the audio is fine, so this call gets past the audio check and drops the
  // marker before it fails on the parameters.
  params_.struct_size = 64;
  EXPECT_EQ(run(), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  EXPECT_TRUE(session_->batch_results.empty());  // a run with audio empties them first
  // Shorter than the full 72 bytes but long enough to be accepted, as from a caller whose record
  // lacks the last field.
  params_.struct_size = 68;
  EXPECT_EQ(run(), 0);
  // One call to the family in total: the refused ones did not reach it.
  EXPECT_EQ(script().runs, 1);
}

// Separates two kinds of refusal. A value outside the enumeration, such as timestamps 5, is an
// invalid argument; a proper value beyond what this model offers, such as 4 or 3 where it stops at
// segments (2), is reported as unsupported.
TEST_F(VocrinRun, RangesAndTimestamps) {
  struct Case {
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    void (*set)(vocrin_run_params*);
    vocrin_status want;
  } cases[] = {
      {[](vocrin_run_params* p) { p->task = 2; }, VOCRIN_STATUS_INVALID_ARGUMENT},
      {[](vocrin_run_params* p) { p->task = -1; }, VOCRIN_STATUS_INVALID_ARGUMENT},
      {[](vocrin_run_params* p) { p->timestamps = 5; }, VOCRIN_STATUS_INVALID_ARGUMENT},
      {[](vocrin_run_params* p) { p->pnc = 3; }, VOCRIN_STATUS_INVALID_ARGUMENT},
      {[](vocrin_run_params* p) { p->itn = -1; }, VOCRIN_STATUS_INVALID_ARGUMENT},
      {[](vocrin_run_params* p) { p->diarize = 9; }, VOCRIN_STATUS_INVALID_ARGUMENT},
      {[](vocrin_run_params* p) { p->timestamps = 4; }, VOCRIN_STATUS_UNSUPPORTED_TIMESTAMPS},  // model: segment
      {[](vocrin_run_params* p) { p->timestamps = 3; }, VOCRIN_STATUS_UNSUPPORTED_TIMESTAMPS},
      {[](vocrin_run_params* p) { p->timestamps = 2; }, VOCRIN_STATUS_OK},
      {[](vocrin_run_params* p) { p->timestamps = 0; }, VOCRIN_STATUS_OK},
      {[](vocrin_run_params* p) { p->timestamps = 1; }, VOCRIN_STATUS_OK},
      {[](vocrin_run_params* p) { p->language = "de"; }, VOCRIN_STATUS_OK},
      {[](vocrin_run_params* p) { p->language = "ja"; }, VOCRIN_STATUS_UNSUPPORTED_LANGUAGE},
  };
  for (const Case& c : cases) {
    // Starting afresh each round keeps one case's bad value from deciding the next.
    vocrin_run_params_init(&params_);
    c.set(&params_);
    // The pointer difference is the zero-based position in the table, so a failure names its row.
    EXPECT_EQ(run(), c.want) << "case " << (&c - cases);
  }
}

TEST_F(VocrinRun, TranslationNeedsTheCapabilityAndAListedPair) {
  params_.task = VOCRIN_TASK_TRANSLATE;
  EXPECT_EQ(run(), VOCRIN_STATUS_UNSUPPORTED_TASK);  // the model cannot translate
  // Set straight on the loaded model to switch the capability on between two otherwise equal runs.
  // With no languages named there is no pair to refuse, so the run passes.
  model_->caps.translate = 1;
  EXPECT_EQ(run(), 0);
  params_.language = "en";
  params_.target_language = "fr";
  EXPECT_EQ(run(), VOCRIN_STATUS_UNSUPPORTED_LANGUAGE);  // en>fr is not a pair
  params_.target_language = "de";
  EXPECT_EQ(run(), 0);
  params_.target_language = "it";
  EXPECT_EQ(run(), VOCRIN_STATUS_UNSUPPORTED_LANGUAGE);  // not a target
  // The target is still "it", which was just refused for translation, so success shows that
  // transcription ignores it.
  params_.task = VOCRIN_TASK_TRANSCRIBE;  // the target is not looked at
  EXPECT_EQ(run(), 0);
}

TEST_F(VocrinRun, UnsupportedControlsAreWarnedOnceAndTheRunGoesOn) {
  LogCapture log;
  params_.pnc = VOCRIN_CONTROL_ON;
  // Asking for OFF is also a request the model cannot honour, so it is warned about like ON. itn
  // stays at its default and must cause no message.
  params_.diarize = VOCRIN_CONTROL_OFF;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(log.count("caller requested pnc=ON but model 'cohere_asr' (variant 'test-v1') does not support pnc "
                      "control; output will use the model's default behavior. Use vocrin_model_supports(model, "
                      "VOCRIN_FEATURE_PNC) to pre-check."),
            1);
  EXPECT_EQ(log.count("caller requested diarize=OFF"), 1);
  EXPECT_EQ(log.count("does not support diarization control"), 1);
  EXPECT_EQ(log.count("itn"), 0);
  for (const auto& l : log.lines()) EXPECT_EQ(l.level, VOCRIN_LOG_WARN);
  model_->features = 1u << VOCRIN_FEATURE_PNC | 1u << VOCRIN_FEATURE_DIARIZATION;
  EXPECT_EQ(run(), 0);
  // The capture still holds the two warnings of the first run, so a total of 2 means that the
  // second run added none.
  EXPECT_EQ(log.count("caller requested"), 2);  // no new warnings
}

TEST_F(VocrinRun, ExtensionsGoThroughTheFamily) {
  vocrin_whisper_run_ext ext;
  vocrin_whisper_run_ext_init(&ext);
  params_.extension = &ext;
  EXPECT_EQ(run(), VOCRIN_STATUS_INVALID_ARGUMENT);  // the family refuses the tag
  script().accepted_tags = {VOCRIN_EXT_WHISPER_RUN};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(script().ext_kinds_seen.back(), VOCRIN_EXT_KIND_RUN);
  // The tag is still accepted, so the size alone causes this refusal, and with a status of its
  // own.
  ext.struct_size = 15;
  EXPECT_EQ(run(), VOCRIN_STATUS_BAD_STRUCT_SIZE);
}

TEST_F(VocrinRun, RunPrepareIsTheLastCheck) {
  script().run_prepare_status = VOCRIN_STATUS_INPUT_TOO_LONG;
  EXPECT_EQ(run(), VOCRIN_STATUS_INPUT_TOO_LONG);
  // The refusal comes before the family's run is entered. No compute was set up, so none has to be
  // released either.
  EXPECT_EQ(script().runs, 0);
  EXPECT_EQ(script().encoder_forgets, 0);  // the run never started
}

TEST_F(VocrinRun, ExceptionsAreContainedAndComputeIsReleased) {
  LogCapture log;
  // What the family throws must not cross the library's interface: it becomes a status, and the
  // exception's message goes to the log.
  script().run_hook = [] { throw std::runtime_error("graph compute failed"); };
  EXPECT_EQ(run(), VOCRIN_STATUS_BACKEND_ERROR);
  EXPECT_TRUE(log.contains("vocrin_run: caught backend exception: graph compute failed"));
  EXPECT_EQ(script().encoder_forgets, 1);
  // bad_alloc is itself a std::exception, so it has to be caught ahead of the general handler to
  // get its own status.
  script().run_hook = [] { throw std::bad_alloc(); };
  EXPECT_EQ(run(), VOCRIN_STATUS_OUT_OF_MEMORY);
  EXPECT_TRUE(log.contains("vocrin_run: out of memory"));
  // An int has no message to log and is not a std::exception; only a catch-all handler stops it.
  script().run_hook = [] { throw 42; };
  EXPECT_EQ(run(), VOCRIN_STATUS_BACKEND_ERROR);
  EXPECT_TRUE(log.contains("vocrin_run: caught unknown backend exception"));
  // Three throwing runs, three releases: compute is given back on the exception path as well as
  // after a normal run.
  EXPECT_EQ(script().encoder_forgets, 3);
  for (const auto& l : log.lines()) EXPECT_EQ(l.level, VOCRIN_LOG_ERROR);
  script().run_hook = nullptr;
  EXPECT_EQ(run(), 0);  // the session is still usable
}

TEST_F(VocrinRun, TruncatedAndAbortedRunsKeepTheirPartialResult) {
  script().run_status = VOCRIN_STATUS_OUTPUT_TRUNCATED;
  // A non-zero status does not mean there is nothing to read: the text stays available through the
  // getters after truncation or an abort.
  EXPECT_EQ(run(), VOCRIN_STATUS_OUTPUT_TRUNCATED);
  EXPECT_STREQ(vocrin_full_text(session_), "hello world");
  script().run_status = VOCRIN_STATUS_ABORTED;
  // A different text from the run before, so that a leftover result cannot be mistaken for the
  // partial one.
  script().run_text = "hello";
  EXPECT_EQ(run(), VOCRIN_STATUS_ABORTED);
  EXPECT_STREQ(vocrin_full_text(session_), "hello");
}

TEST_F(VocrinRun, NoRunWhileStreaming) {
  ASSERT_EQ(vocrin_stream_begin(session_, nullptr, nullptr), 0);
  EXPECT_EQ(run(), VOCRIN_STATUS_INVALID_ARGUMENT);
  // The reset takes the session out of streaming; without it the next run would be refused in the
  // same way.
  vocrin_stream_reset(session_);
  EXPECT_EQ(run(), 0);
}

// The same fixture over a family whose operation table lacks run, streaming and the two checks, to
// show what the library does by itself when a slot is empty.
class VocrinRunWithoutRun : public VocrinRun {
 protected:
  VocrinRunWithoutRun() : VocrinRun("granite_speech_nar", no_run()) {}
  // Static because it is called while the base class is still being constructed, before there is
  // an object of this class to call it on.
  static vocrin_test::Slots no_run() {
    vocrin_test::Slots s;
    s.run = false;
    s.streaming = false;
    s.ext_validate = false;
    s.run_prepare = false;
    return s;
  }
};

TEST_F(VocrinRunWithoutRun, LoadsAndOpensSessionsButDoesNotRun) {
  EXPECT_EQ(run(), VOCRIN_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(script().encoder_forgets, 1);  // it reached the point where the result is cleared
  EXPECT_EQ(vocrin_stream_begin(session_, nullptr, nullptr), VOCRIN_STATUS_NOT_IMPLEMENTED);
  vocrin_whisper_run_ext ext;
  vocrin_whisper_run_ext_init(&ext);
  params_.extension = &ext;
  // The extension check comes before the missing run is noticed; otherwise this would be
  // NOT_IMPLEMENTED like the first run.
  EXPECT_EQ(run(), VOCRIN_STATUS_INVALID_ARGUMENT);  // no ext_validate refuses every extension
}

}  // namespace
