// Streaming: the state machine of a session's stream and the committed/tentative split of its text.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "test_family.h"

namespace {

using vocrin_test::Hypothesis;
using vocrin_test::LogCapture;
using vocrin_test::script;
using vocrin_test::TestFamily;

// One model and session of the test family under `arch`.
class StreamHarness {
 public:
  // EXPECT is used because a fatal assertion cannot stand in a constructor. If loading fails, the
  // session stays null and the test has to notice that itself. The "stream-" prefix keeps this
  // file apart from the run fixture's file for the same architecture.
  explicit StreamHarness(const char* arch) : family_(arch) {
    path_ = vocrin_test::write_gguf(vocrin_test::temp_path(std::string("stream-") + arch + ".gguf"), arch);
    model_ = vocrin_test::load_cpu(path_);
    if (model_ != nullptr) {
      EXPECT_EQ(vocrin_session_init(model_, nullptr, &session_), 0);
    }
  }
  // The session points to the model, so it is freed first. As a destructor, this also runs when an
  // ASSERT ends a test early.
  ~StreamHarness() {
    vocrin_session_free(session_);
    vocrin_model_free(model_);
    std::filesystem::remove(path_);
  }
  // With no arguments this sends a full-sized record holding commit mode 0 and depth 0, so the
  // library picks the depth. It returns the status unchecked, because many tests expect a refusal.
  vocrin_status begin(int32_t commit_mode = 0, int32_t depth = 0, const vocrin_run_params* rp = nullptr) {
    vocrin_stream_params sp;
    vocrin_stream_params_init(&sp);
    sp.commit_mode = commit_mode;
    sp.agreement_depth = depth;
    return vocrin_stream_begin(session_, rp, &sp);
  }
  // The samples are silence and serve only as received audio; the text of each step comes from the
  // scripted hypotheses.
  vocrin_status feed(vocrin_stream_update* u = nullptr) {
    return vocrin_stream_feed(session_, pcm_.data(), static_cast<int32_t>(pcm_.size()), u);
  }
  vocrin_status run() { return vocrin_run(session_, pcm_.data(), static_cast<int32_t>(pcm_.size()), nullptr); }
  vocrin_stream_text text() {
    vocrin_stream_text t;
    vocrin_stream_text_init(&t);
    EXPECT_EQ(vocrin_stream_get_text(session_, &t), 0);
    return t;
  }
  vocrin_session* session() { return session_; }
  vocrin_model* model() { return model_; }

 private:
  TestFamily family_;
  std::string path_;
  vocrin_model* model_ = nullptr;
  vocrin_session* session_ = nullptr;
  std::vector<float> pcm_ = std::vector<float>(3200, 0.0f);  // 200 ms
};

Hypothesis hyp(std::string text) {
  Hypothesis h;
  h.text = std::move(text);
  return h;
}

// final_tokens counts the leading tokens that will not change any more. With {" hello", " world"}
// and a count of 1, the committed part of "hello world" is "hello": the first token's leading
// space is dropped, as it is in the text.
Hypothesis tokens(std::string text, std::vector<std::string> toks, int32_t final_tokens) {
  Hypothesis h = hyp(std::move(text));
  h.tokens = std::move(toks);
  h.final_tokens = final_tokens;
  return h;
}

// The same idea counted in words: "two words" with 0 of 2 final commits nothing, and with 2 of 2
// final it commits the entire text.
Hypothesis words(std::string text, int32_t n_words, int32_t final_words) {
  Hypothesis h = hyp(std::move(text));
  h.n_words = n_words;
  h.final_words = final_words;
  return h;
}

// Stands for a step after which the family has no valid result. Text already committed stays in
// the session, while the tentative part becomes empty.
Hypothesis invalid() {
  Hypothesis h;
  h.valid = false;
  return h;
}

// ---- the committed/tentative split, example by example ----------------------------------------

struct Step {
  // Hypothesis fed in one step, followed by the split expected after it. The two parts usually
  // join up to the hypothesis, but not when it contradicts committed text: after "hello", the
  // hypothesis "help me" leaves "hello" committed, and the tentative part is what follows the
  // first five bytes, "me".
  Hypothesis h;
  std::string committed;
  std::string tentative;
};

// The final hypothesis is applied by finalize, which normally commits all of it. Committed text
// still wins: with "hello wor" committed, a final "help" is shorter than those nine bytes and
// disagrees with them, so the committed text stays and nothing is tentative.
struct StreamCase {
  const char* name;
  const char* arch;
  int32_t commit_mode;
  int32_t depth;
  std::vector<Step> feeds;
  Hypothesis final_h;
  std::string final_committed;
  std::string final_tentative;
};

// With agreement, the committed text is the common prefix of the last hypotheses, as many as the
// depth says. Depth 0 acts as three: "the quick", "the quick brown" and "the quick brown fox"
// share "the quick", and nothing is committed in the first two steps. "alpha", "beta" and "alpha
// beta" share nothing, so nothing is committed before the final.
const std::vector<StreamCase>& stream_cases() {
  // The prefix must not end inside a UTF-8 character. The last letters of the two spellings of
  // "caf" plus an accented e share their first byte, 0xC3, so a plain byte comparison would match
  // four bytes; the result is cut back to the three of "caf".
  static const std::vector<StreamCase> cases = {
      {"ThreeAgreeingHypothesesCommitTheirCommonPrefix", "cohere_asr", 0, 0,
       {{hyp("the quick"), "", "the quick"},
        {hyp("the quick brown"), "", "the quick brown"},
        {hyp("the quick brown fox"), "the quick", " brown fox"}},
       hyp("the quick brown fox jumps"), "the quick brown fox jumps", ""},
      {"AgreementStopsBeforeASplitCharacter", "cohere_asr", 0, 2,
       {{hyp("caf\xC3\xA9"), "", "caf\xC3\xA9"}, {hyp("caf\xC3\xA8 au lait"), "caf", "\xC3\xA8 au lait"}},
       hyp("caf\xC3\xA8 au lait"), "caf\xC3\xA8 au lait", ""},
      {"DepthOneCommitsEveryHypothesis", "cohere_asr", 0, 1,
       {{hyp("a"), "a", ""}, {hyp("ab"), "ab", ""}, {hyp("abc d"), "abc d", ""}},
       hyp("abc de"), "abc de", ""},
      {"CommittedTextNeverChangesBackwards", "cohere_asr", 0, 1,
       {{hyp("hello"), "hello", ""}, {hyp("help me"), "hello", "me"}},
       hyp("help me"), "hello", ""},
      {"FinalThatContradictsKeepsTheCommittedText", "cohere_asr", 0, 1,
       {{hyp("hello wor"), "hello wor", ""}},
       hyp("help"), "hello wor", ""},
      {"CommitOnFinalizeCommitsNothingBefore", "cohere_asr", 1, 1,
       {{hyp("one"), "", "one"}, {hyp("one two"), "", "one two"}},
       hyp("one two three"), "one two three", ""},
      {"DisagreeingHypothesesCommitNothing", "cohere_asr", 0, 3,
       {{hyp("alpha"), "", "alpha"}, {hyp("beta"), "", "beta"}, {hyp("alpha beta"), "", "alpha beta"}},
       hyp("gamma"), "gamma", ""},
      {"AnInvalidResultEmptiesTheTentativeText", "cohere_asr", 0, 1,
       {{hyp("kept"), "kept", ""}, {hyp("kept and more"), "kept and more", ""}, {invalid(), "kept and more", ""}},
       invalid(), "kept and more", ""},
      {"FinalTokensGiveTheCommittedPrefix", "parakeet", 0, 0,
       {{tokens("hello world", {" hello", " world"}, 1), "hello", " world"},
        {tokens("hello world again", {" hello", " world", " again"}, 2), "hello world", " again"}},
       hyp("hello world again"), "hello world again", ""},
      {"FinalTokensThatDisagreeUseTheCommonPrefix", "moonshine_streaming", 0, 0,
       {{tokens("help", {"hel", "lo"}, 2), "hel", "p"}},
       hyp("help"), "help", ""},
      {"FinalWordsCoveringAllWordsCommitEverything", "parakeet", 0, 0,
       {{words("two words", 2, 0), "", "two words"}, {words("two words", 2, 2), "two words", ""}},
       hyp("two words"), "two words", ""},
      {"OwnFinalPartIgnoresAgreement", "parakeet", 0, 1,
       {{hyp("no final part"), "", "no final part"}},
       hyp("no final part"), "no final part", ""},
  };
  // The parakeet and moonshine_streaming cases rely on the family's own final tokens or words
  // instead. Depth 1 commits nothing there, although it commits each hypothesis at once for
  // cohere_asr. If final tokens spell "hello" but the text reads "help", only the shared "hel" is
  // committed and "p" remains tentative.
  return cases;
}

class VocrinStreamText : public ::testing::TestWithParam<StreamCase> {};

// Plays one table row: queue a hypothesis per feed, begin, feed, compare after each step, then
// finalize. The session's fields are compared directly because the getter hides them when the
// result is not valid.
TEST_P(VocrinStreamText, CommittedAndTentativeAfterEachCall) {
  const StreamCase& c = GetParam();
  StreamHarness h(c.arch);
  ASSERT_NE(h.session(), nullptr);
  for (const Step& s : c.feeds) script().hypotheses.push_back(s.h);
  script().final_hypothesis = c.final_h;
  script().has_final_hypothesis = true;
  ASSERT_EQ(h.begin(c.commit_mode, c.depth), 0);
  for (size_t i = 0; i < c.feeds.size(); ++i) {
    vocrin_stream_update u;
    vocrin_stream_update_init(&u);
    ASSERT_EQ(h.feed(&u), 0) << "feed " << i;
    EXPECT_EQ(h.session()->committed, c.feeds[i].committed) << "feed " << i;
    EXPECT_EQ(h.session()->tentative, c.feeds[i].tentative) << "feed " << i;
    // In mode 1 text is committed at finalize and not earlier, so no audio may be reported as
    // committed during the feeds, even though the text arrives.
    if (c.commit_mode == 1) {
      EXPECT_EQ(u.audio_committed_ms, 0) << "feed " << i;
    }
    vocrin_stream_text t = h.text();  // what a caller reads: nothing without a valid result
    if (c.feeds[i].h.valid) {
      // Built from pointer and length, which checks that the two agree and does not depend on a
      // terminator.
      EXPECT_EQ(std::string(t.committed, t.committed_len), c.feeds[i].committed) << "feed " << i;
      EXPECT_EQ(std::string(t.tentative, t.tentative_len), c.feeds[i].tentative) << "feed " << i;
      // The part of the full text a reader may treat as settled cannot be longer than the text
      // itself. For "help me" after "hello" it is the smaller of 7 and 5, so 5.
      EXPECT_EQ(t.stable_len, std::min<uint64_t>(t.text_len, h.session()->committed_len));
    } else {
      // The session still holds its committed text at this point, but a reader gets none of it
      // while there is no valid result.
      EXPECT_EQ(t.committed_len, 0u);
    }
  }
  vocrin_stream_update u;
  vocrin_stream_update_init(&u);
  ASSERT_EQ(vocrin_stream_finalize(h.session(), &u), 0);
  EXPECT_EQ(u.is_final, 1);
  EXPECT_EQ(h.session()->stream_state, vocrin::kStreamFinished);
  EXPECT_EQ(h.session()->committed, c.final_committed);
  EXPECT_EQ(h.session()->tentative, c.final_tentative);
}

// The row's name becomes part of the test's name, so googletest needs each one to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Examples, VocrinStreamText, ::testing::ValuesIn(stream_cases()),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// ---- the state machine ------------------------------------------------------------------------

TEST(VocrinStream, FeedAndFinalizeNeedAStream) {
  StreamHarness h("cohere_asr");
  EXPECT_EQ(h.feed(), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vocrin_stream_finalize(h.session(), nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(h.begin(), 0);
  EXPECT_EQ(h.begin(), VOCRIN_STATUS_INVALID_ARGUMENT);  // already streaming
  // The stream is running now, so these refusals are due to the audio arguments and not to the
  // state.
  EXPECT_EQ(vocrin_stream_feed(h.session(), nullptr, 10, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  float one = 0;
  // A feed of zero samples is an error and not an empty step.
  EXPECT_EQ(vocrin_stream_feed(h.session(), &one, 0, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vocrin_stream_begin(nullptr, nullptr, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
}

TEST(VocrinStream, BeginChecks) {
  StreamHarness h("voxtral_realtime");
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  // One byte below the 68 that a run accepts; begin applies the same lower limit to the run
  // parameters.
  rp.struct_size = 67;
  EXPECT_EQ(vocrin_stream_begin(h.session(), &rp, nullptr), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  vocrin_stream_params sp;
  vocrin_stream_params_init(&sp);
  sp.struct_size = 15;
  EXPECT_EQ(vocrin_stream_begin(h.session(), nullptr, &sp), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  EXPECT_EQ(h.begin(3), VOCRIN_STATUS_INVALID_ARGUMENT);
  // 33 lies above the largest depth allowed. The commit mode is refused both above its range, with
  // 3, and below it, with -1.
  EXPECT_EQ(h.begin(0, 33), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(h.begin(-1), VOCRIN_STATUS_INVALID_ARGUMENT);
  vocrin_stream_params_init(&sp);
  sp.struct_size = 16;  // commit mode and depth are not read
  sp.commit_mode = 3;
  sp.agreement_depth = 99;
  ASSERT_EQ(vocrin_stream_begin(h.session(), nullptr, &sp), 0);
  EXPECT_EQ(h.session()->commit_mode, 0);
  EXPECT_EQ(h.session()->agreement_depth, 0);
  // Without this the stream would still be running and the begins below would be refused for that
  // reason.
  vocrin_stream_reset(h.session());

  // The capability is switched on, so the refusal that follows is about streaming: translation is
  // not offered there even where a run would accept it.
  h.model()->caps.translate = 1;
  vocrin_run_params_init(&rp);
  rp.task = VOCRIN_TASK_TRANSLATE;
  EXPECT_EQ(vocrin_stream_begin(h.session(), &rp, nullptr), VOCRIN_STATUS_UNSUPPORTED_TASK);
  vocrin_run_params_init(&rp);
  rp.timestamps = 4;
  EXPECT_EQ(vocrin_stream_begin(h.session(), &rp, nullptr), VOCRIN_STATUS_UNSUPPORTED_TIMESTAMPS);
  // Counts calls into the family, which shows that the refused begins were stopped before they got
  // there.
  EXPECT_EQ(script().begins, 1);  // only the begin with the 16-byte record
  EXPECT_EQ(h.session()->stream_state, vocrin::kStreamIdle);

  // The family still has its streaming operations; the model's capability flag alone is enough to
  // refuse.
  h.model()->caps.streaming = 0;
  EXPECT_EQ(h.begin(), VOCRIN_STATUS_NOT_IMPLEMENTED);
}

TEST(VocrinStream, StreamExtensionsAndTheFamilysCopyOfTheParams) {
  StreamHarness h("moonshine_streaming");
  vocrin_ext_header ext{24, VOCRIN_EXT_MOONSHINE_STREAMING, 0};
  vocrin_stream_params sp;
  vocrin_stream_params_init(&sp);
  sp.extension = &ext;
  // The family accepts no tag yet, so a well-formed extension is refused as an invalid argument.
  EXPECT_EQ(vocrin_stream_begin(h.session(), nullptr, &sp), VOCRIN_STATUS_INVALID_ARGUMENT);
  script().accepted_tags = {VOCRIN_EXT_MOONSHINE_STREAMING};
  // Now the tag is accepted and the size is what fails, with its own status.
  ext.struct_size = 8;
  EXPECT_EQ(vocrin_stream_begin(h.session(), nullptr, &sp), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  ext.struct_size = 24;
  vocrin_run_params rp;
  vocrin_run_params_init(&rp);
  std::string lang = "en";
  vocrin_whisper_run_ext run_ext;
  vocrin_whisper_run_ext_init(&run_ext);
  rp.language = lang.c_str();
  rp.extension = &run_ext;  // run extensions do not reach a stream
  // The whisper tag is not among the accepted ones, so success also shows that the run extension
  // is not validated here.
  ASSERT_EQ(vocrin_stream_begin(h.session(), &rp, &sp), 0);
  EXPECT_EQ(script().ext_kinds_seen.back(), VOCRIN_EXT_KIND_STREAM);
  EXPECT_EQ(script().begin_language, "en");
  // Pointers are compared, not text. The stream goes on after begin returns, when the caller may
  // already have released its string, so the family must be handed the session's copy.
  EXPECT_NE(script().begin_language_ptr, lang.c_str());  // the session's own copy
  EXPECT_EQ(script().begin_language_ptr, h.session()->stream_language.c_str());
  EXPECT_TRUE(script().begin_extension_null);
}

TEST(VocrinStream, PrepareRefusalLeavesTheSessionUnchanged) {
  StreamHarness h("parakeet");
  // Leaves a result behind, so the test can tell whether the refused begin cleared it.
  ASSERT_EQ(h.run(), 0);
  script().prepare_status = VOCRIN_STATUS_INPUT_TOO_LONG;
  EXPECT_EQ(h.begin(), VOCRIN_STATUS_INPUT_TOO_LONG);
  // The preparation is asked before any state changes, so a refusal there costs neither the
  // earlier result nor the idle state.
  EXPECT_EQ(script().begins, 0);
  EXPECT_EQ(h.session()->stream_state, vocrin::kStreamIdle);
  EXPECT_STREQ(vocrin_full_text(h.session()), "hello world");  // the run's result stays
}

TEST(VocrinStream, FamilyFailuresMoveTheStreamToFailed) {
  StreamHarness h("cohere_asr");
  script().begin_status = VOCRIN_STATUS_BACKEND_ERROR;
  EXPECT_EQ(h.begin(), VOCRIN_STATUS_BACKEND_ERROR);
  EXPECT_EQ(h.session()->stream_state, vocrin::kStreamFailed);
  EXPECT_EQ(h.session()->stream_status, VOCRIN_STATUS_BACKEND_ERROR);
  // A failed stream takes no more audio; a run or a new begin leads out of it, and so does a
  // reset.
  EXPECT_EQ(h.feed(), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(h.run(), 0);  // a failed stream takes a run without a reset

  // A scripted status stays in force until it is changed, so each one is put back to OK before the
  // next failure is tried.
  script().begin_status = VOCRIN_STATUS_OK;
  ASSERT_EQ(h.begin(), 0);
  script().feed_status = VOCRIN_STATUS_INPUT_TOO_LONG;
  EXPECT_EQ(h.feed(), VOCRIN_STATUS_INPUT_TOO_LONG);
  EXPECT_EQ(h.session()->stream_state, vocrin::kStreamFailed);
  EXPECT_EQ(h.feed(), VOCRIN_STATUS_INVALID_ARGUMENT);

  script().feed_status = VOCRIN_STATUS_OK;
  ASSERT_EQ(h.begin(), 0);  // and a new begin
  script().finalize_status = VOCRIN_STATUS_BACKEND_ERROR;
  vocrin_stream_update u;
  vocrin_stream_update_init(&u);
  EXPECT_EQ(vocrin_stream_finalize(h.session(), &u), VOCRIN_STATUS_BACKEND_ERROR);
  // The record says "final" even though finalize failed, so a caller who waits for that flag is
  // not left waiting.
  EXPECT_EQ(u.is_final, 1);
  EXPECT_EQ(h.session()->stream_state, vocrin::kStreamFailed);

  vocrin_stream_reset(h.session());
  EXPECT_EQ(h.session()->stream_state, vocrin::kStreamIdle);
  EXPECT_STREQ(vocrin_full_text(h.session()), "");
  // The count is one for the whole test: the run and the begins that followed the failures got by
  // without calling the family's reset.
  EXPECT_EQ(script().resets, 1);
}

TEST(VocrinStream, AnExceptionInBeginLeavesTheSessionUsable) {
  LogCapture log;
  StreamHarness h("voxtral_realtime");
  script().begin_hook = [] { throw std::runtime_error("encoder cache allocation failed"); };
  EXPECT_EQ(h.begin(), VOCRIN_STATUS_BACKEND_ERROR);
  EXPECT_TRUE(log.contains("vocrin_stream_begin: caught backend exception: encoder cache allocation failed"));
  // The exception leaves the operation halfway, so the state has to be moved on explicitly. A
  // session left in streaming would refuse runs and begins.
  EXPECT_EQ(h.session()->stream_state, vocrin::kStreamFailed);
  EXPECT_EQ(h.session()->stream_status, VOCRIN_STATUS_BACKEND_ERROR);
  // Not stuck as "streaming": runs and new streams are taken again.
  EXPECT_EQ(h.run(), 0);
  script().begin_hook = [] { throw std::bad_alloc(); };
  EXPECT_EQ(h.begin(), VOCRIN_STATUS_OUT_OF_MEMORY);
  EXPECT_EQ(h.session()->stream_status, VOCRIN_STATUS_OUT_OF_MEMORY);
  script().begin_hook = nullptr;
  EXPECT_EQ(h.begin(), 0);
  EXPECT_EQ(h.session()->stream_state, vocrin::kStreamStreaming);
}

TEST(VocrinStream, AnExceptionInAPreCheckLeavesTheStateAlone) {
  StreamHarness h("parakeet");
  // Static because the model keeps a pointer to it. A plain local declared after the harness would
  // be destroyed first, leaving the model with a dangling table while the harness frees it.
  // Working on a copy also keeps the registered table unchanged for other tests.
  static vocrin_arch_ops ops = *vocrin::find_arch_ops("parakeet");
  // The arrow return type is needed because the body only throws, so the compiler would otherwise
  // deduce void and the lambda would not fit the slot.
  ops.stream_prepare = [](vocrin_session*, const vocrin_run_params*, const vocrin_stream_params*) -> vocrin_status {
    throw std::runtime_error("prepare threw");
  };
  h.model()->ops = &ops;
  ASSERT_EQ(h.run(), 0);
  EXPECT_EQ(h.begin(), VOCRIN_STATUS_BACKEND_ERROR);
  // In contrast to an exception from the family's begin, one from the check before it leaves the
  // session idle with its previous result, because nothing has been touched by then.
  EXPECT_EQ(h.session()->stream_state, vocrin::kStreamIdle);
  EXPECT_STREQ(vocrin_full_text(h.session()), "hello world");
}

TEST(VocrinStream, ExceptionsInFeedAndFinalizeFailTheStream) {
  LogCapture log;
  StreamHarness h("parakeet");
  ASSERT_EQ(h.begin(), 0);
  script().feed_hook = [] { throw std::runtime_error("feed threw"); };
  EXPECT_EQ(h.feed(), VOCRIN_STATUS_BACKEND_ERROR);
  EXPECT_TRUE(log.contains("vocrin_stream_feed: caught backend exception: feed threw"));
  EXPECT_EQ(h.session()->stream_state, vocrin::kStreamFailed);
  EXPECT_EQ(h.run(), 0);
  // The hook would throw again in the next stream, so it is removed before the begin.
  script().feed_hook = nullptr;
  ASSERT_EQ(h.begin(), 0);
  // Not a std::exception, so the log can only call it unknown; the status and the move to failed
  // are the same as for one with a message.
  script().finalize_hook = [] { throw 7; };
  vocrin_stream_update u;
  vocrin_stream_update_init(&u);
  EXPECT_EQ(vocrin_stream_finalize(h.session(), &u), VOCRIN_STATUS_BACKEND_ERROR);
  EXPECT_TRUE(log.contains("vocrin_stream_finalize: caught unknown backend exception"));
  // The final flag is set on the exception path too, as it is when the family returns an error.
  EXPECT_EQ(u.is_final, 1);
  EXPECT_EQ(h.session()->stream_state, vocrin::kStreamFailed);
}

TEST(VocrinStream, ResetThatThrowsChangesNothing) {
  LogCapture log;
  StreamHarness h("cohere_asr");
  script().hypotheses = {hyp("partial")};
  ASSERT_EQ(h.begin(), 0);
  ASSERT_EQ(h.feed(), 0);
  script().reset_hook = [] { throw std::runtime_error("reset threw"); };
  // The family's teardown comes before the session's own clearing. When it throws, state and text
  // stay as they were, so the reset can be tried again.
  vocrin_stream_reset(h.session());
  EXPECT_TRUE(log.contains("vocrin_stream_reset: caught backend exception during teardown: reset threw"));
  EXPECT_EQ(h.session()->stream_state, vocrin::kStreamStreaming);
  EXPECT_STREQ(vocrin_full_text(h.session()), "partial");
  for (const auto& l : log.lines()) {
    if (l.text.find("teardown") != std::string::npos) {
      // A warning and not an error, unlike the exceptions caught in a run. The search by text
      // leaves other captured lines out of this check.
      EXPECT_EQ(l.level, VOCRIN_LOG_WARN);
    }
  }
  script().reset_hook = nullptr;
  // With the hook gone the same call completes, which shows that the failed attempt left the
  // session in a state that can still be reset.
  vocrin_stream_reset(h.session());
  EXPECT_EQ(h.session()->stream_state, vocrin::kStreamIdle);
  vocrin_stream_reset(nullptr);
}

TEST(VocrinStream, RevisionRisesOncePerChangingCall) {
  StreamHarness h("cohere_asr");
  script().hypotheses = {hyp("a"), hyp("a b"), hyp("a b")};
  // Depth 1 commits each hypothesis at once, so new text shows up directly as a change in the
  // committed part.
  ASSERT_EQ(h.begin(0, 1), 0);
  vocrin_stream_update u;
  vocrin_stream_update_init(&u);
  ASSERT_EQ(h.feed(&u), 0);
  EXPECT_EQ(u.changed, 1);
  EXPECT_EQ(u.revision, 1);
  EXPECT_EQ(u.committed_changed, 1);
  // 3200 samples make 200 ms at 16 kHz. The value adds up over the stream and also grows when the
  // text stays the same, so it reads 600 after the third feed.
  EXPECT_EQ(u.audio_received_ms, 200);
  ASSERT_EQ(h.feed(&u), 0);
  EXPECT_EQ(u.revision, 2);
  ASSERT_EQ(h.feed(&u), 0);  // the same hypothesis again
  EXPECT_EQ(u.changed, 0);
  // The revision counts calls that changed something, not feeds, so a caller can skip redrawing
  // while it stays the same.
  EXPECT_EQ(u.revision, 2);
  EXPECT_EQ(u.committed_changed, 0);
  EXPECT_EQ(u.tentative_changed, 0);
  EXPECT_EQ(u.audio_received_ms, 600);
  // The text does not change here; the family's own word is enough to raise the revision by one.
  script().family_sets_changed = true;  // the family says something changed
  ASSERT_EQ(h.feed(&u), 0);
  EXPECT_EQ(u.changed, 1);
  EXPECT_EQ(u.revision, 3);
  ASSERT_EQ(h.feed(nullptr), 0);  // without a record the family cannot say so, and nothing else changed
  EXPECT_EQ(h.session()->stream_revision, 3);
}

TEST(VocrinStream, UpdateRecordsAreWrittenWithinTheirSize) {
  StreamHarness h("cohere_asr");
  script().hypotheses = {hyp("x")};
  ASSERT_EQ(h.begin(0, 1), 0);
  unsigned char bytes[48];
  std::memset(bytes, 0xCD, sizeof bytes);
  uint64_t size = 39;
  std::memcpy(bytes, &size, 8);
  auto* u = reinterpret_cast<vocrin_stream_update*>(bytes);
  EXPECT_EQ(h.feed(u), VOCRIN_STATUS_BAD_STRUCT_SIZE);
  // Byte 8 is the first one after the size field, so any write to the record's contents would be
  // seen here.
  EXPECT_EQ(bytes[8], 0xCD);  // refused before anything was written
  // The smallest size accepted. The same buffer is reused, so the bytes behind the record still
  // carry their pattern.
  size = 40;
  std::memcpy(bytes, &size, 8);
  ASSERT_EQ(h.feed(u), 0);
  EXPECT_EQ(u->changed, 1);
  EXPECT_EQ(u->revision, 1);
  EXPECT_EQ(bytes[40], 0xCD);  // committed_changed lies outside a 40-byte record
  EXPECT_EQ(bytes[41], 0xCD);
  // One byte more takes in exactly committed_changed. The committed text is the same as before, so
  // 0 is written over the pattern there, and byte 41 must stay as it is.
  size = 41;
  std::memcpy(bytes, &size, 8);
  ASSERT_EQ(h.feed(u), 0);
  EXPECT_EQ(bytes[40], 0);
  EXPECT_EQ(bytes[41], 0xCD);
}

TEST(VocrinStream, FinishedStreamKeepsItsResultAndTakesARun) {
  StreamHarness h("cohere_asr");
  script().hypotheses = {hyp("streamed text")};
  ASSERT_EQ(h.begin(0, 1), 0);
  ASSERT_EQ(h.feed(), 0);
  // Finalize works without an update record; the result is then read through the getters.
  ASSERT_EQ(vocrin_stream_finalize(h.session(), nullptr), 0);
  EXPECT_STREQ(vocrin_full_text(h.session()), "streamed text");
  vocrin_stream_text t = h.text();
  EXPECT_STREQ(t.committed, "streamed text");
  // "streamed text" has 13 bytes, and after finalize all of them are settled.
  EXPECT_EQ(t.stable_len, 13u);
  ASSERT_EQ(h.run(), 0);
  // The run ends the finished stream without a reset and puts the session back to idle.
  EXPECT_EQ(h.session()->stream_state, vocrin::kStreamIdle);
  ASSERT_EQ(h.begin(), 0);  // a finished stream takes a new begin too
}

}  // namespace
