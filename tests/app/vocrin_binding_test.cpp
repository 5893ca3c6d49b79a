// The application's binding of the speech library, against the test-only model family.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/log.h"
#include "vocrin/test_family.h"
#include "vocrin_cpp/vocrin_binding.h"

namespace {

using namespace vocrin_cpp;
using vocrin_test::script;
using vocrin_test::TestFamily;

// Each test gets a small model file naming the languages "en" and "de", and steers the model
// family through script(), which also records what reached the library. Handles made in a test
// body are gone before the fixture's members, and family_, declared first, is destroyed last of
// those.
class VocrinBinding : public ::testing::Test {
 protected:
  VocrinBinding() : family_("voxtral_realtime") {
    path_ = vocrin_test::write_gguf(vocrin_test::temp_path("binding.gguf"), "voxtral_realtime", [](gguf_context* g) {
      const char* langs[] = {"en", "de"};
      gguf_set_arr_str(g, "general.languages", langs, 2);
    });
  }
  ~VocrinBinding() override { std::filesystem::remove(path_); }
  VocrinModelHandle load() {
    // The CPU is requested explicitly, so the result doesn't depend on the graphics hardware of
    // the machine.
    auto m = VocrinModelHandle::load(path_, VocrinBackend::Cpu);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().display());
    return std::move(m).value();
  }
  VocrinSession session(const VocrinModelHandle& m) {
    auto s = VocrinSession::create(m);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }

  TestFamily family_;
  std::string path_;
  // 1600 samples at the model's 16000 Hz are 100 ms of silence, the amount the stream test expects
  // as received audio.
  std::vector<float> pcm_ = std::vector<float>(1600, 0.0f);
};

// The message is the operation, a colon, the status text and the number; an empty operation drops
// its prefix. The display puts the kind's wording in front, except for Other, so status 99 reads
// the same in both.
TEST(VocrinBindingErrors, FromStatusWordsTheMessageAndPicksTheKind) {
  VocrinError e = VocrinError::from_status(10, "run");
  EXPECT_EQ(e.kind(), ErrorKind::Unsupported);
  EXPECT_EQ(e.message(), "run: unsupported language (status 10)");
  EXPECT_EQ(e.display(), "unsupported request: run: unsupported language (status 10)");
  EXPECT_EQ(VocrinError::from_status(3, "").message(), "file not found (status 3)");
  EXPECT_EQ(VocrinError::from_status(99, "x").display(), "x: unknown status (status 99)");

  // Together with status 10 above, this covers 1 to 18 without a gap. Numbers outside the known
  // ones, such as -1, become Other.
  const std::pair<vocrin_status, ErrorKind> kinds[] = {
      {1, ErrorKind::InvalidArgument}, {9, ErrorKind::InvalidArgument}, {2, ErrorKind::NotImplemented},
      {3, ErrorKind::FileNotFound},    {4, ErrorKind::LoadFailed},      {5, ErrorKind::LoadFailed},
      {6, ErrorKind::LoadFailed},      {7, ErrorKind::OutOfMemory},     {8, ErrorKind::Backend},
      {11, ErrorKind::Unsupported},    {12, ErrorKind::Unsupported},    {15, ErrorKind::Unsupported},
      {16, ErrorKind::Unsupported},    {13, ErrorKind::Aborted},        {14, ErrorKind::StructSize},
      {17, ErrorKind::InputTooLong},   {18, ErrorKind::OutputTruncated}, {-1, ErrorKind::Other},
  };
  for (const auto& [status, kind] : kinds) EXPECT_EQ(VocrinError::from_status(status, "op").kind(), kind) << status;

  // VersionMismatch, InteriorNul and ModelBusy belong to no status in the table above. The binding
  // raises them itself, so the errors are built directly from their kind here.
  const std::pair<ErrorKind, const char*> texts[] = {
      {ErrorKind::InvalidArgument, "invalid argument: m"},
      {ErrorKind::NotImplemented, "not implemented by this model: m"},
      {ErrorKind::FileNotFound, "model file not found: m"},
      {ErrorKind::LoadFailed, "model load failed: m"},
      {ErrorKind::OutOfMemory, "out of memory: m"},
      {ErrorKind::Backend, "backend error: m"},
      {ErrorKind::Unsupported, "unsupported request: m"},
      {ErrorKind::StructSize, "ABI struct-size mismatch: m"},
      {ErrorKind::InputTooLong, "input too long: m"},
      {ErrorKind::Aborted, "operation aborted: m"},
      {ErrorKind::OutputTruncated, "output truncated before end-of-stream: m"},
      {ErrorKind::VersionMismatch, "native library version mismatch: m"},
      {ErrorKind::InteriorNul, "string contains an interior NUL byte: m"},
      {ErrorKind::ModelBusy, "model busy: m"},
      {ErrorKind::Other, "m"},
  };
  for (const auto& [kind, text] : texts) EXPECT_EQ(VocrinError(kind, "m").display(), text);
  EXPECT_EQ(e.to_err().text, e.display());
}

TEST(VocrinBindingVersion, BaseVersionsMustMatch) {
  // The base is the leading run of digits and dots without a trailing dot, so "1.2." gives "1.2"
  // and "v1" gives nothing.
  EXPECT_EQ(version::base_version("0.2.4-dev+abc"), "0.2.4");
  EXPECT_EQ(version::base_version("1.2."), "1.2");
  EXPECT_EQ(version::base_version("v1"), "");
  // The loaded library's version is the first argument and the bindings' version the second, and
  // the error text names them in that order.
  EXPECT_TRUE(version::compare("0.2.4-rc1", "0.2.4").ok());
  auto r = version::compare("0.3.0", "0.2.4");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::VersionMismatch);
  EXPECT_EQ(r.error().display(),
            "native library version mismatch: loaded vocrin library is 0.3.0, but these bindings were generated for "
            "0.2.4 (base versions must match pre-1.0)");
  EXPECT_TRUE(check_library_version().ok());  // the library built here is 0.2.4
  EXPECT_TRUE(version::check().ok());
}

TEST_F(VocrinBinding, AMismatchedLibraryFailsEveryLoad) {
  // The replaced version source is global and not part of the fixture. It is cleared at the end of
  // the test, or later loads in this process would be judged by it.
  version::set_library_version_source_for_tests([] { return "0.3.0"; });
  // The second round shows that the mismatch is reported on every attempt and not just on the
  // first.
  for (int i = 0; i < 2; ++i) {
    auto m = VocrinModelHandle::load(path_, VocrinBackend::Cpu);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), ErrorKind::VersionMismatch);
  }
  // The version check comes before the library's loader, so a mismatched library is never asked to
  // open a model.
  EXPECT_EQ(script().loads, 0);
  // The suffix isn't compared: "0.2.4-local" has the base "0.2.4" and is accepted.
  version::set_library_version_source_for_tests([] { return "0.2.4-local"; });
  EXPECT_TRUE(VocrinModelHandle::load(path_, VocrinBackend::Cpu).ok());
  version::set_library_version_source_for_tests(nullptr);
}

TEST_F(VocrinBinding, LoadFailuresCarryThePath) {
  const std::string missing = vocrin_test::temp_path("missing.gguf");
  auto m = VocrinModelHandle::load(missing, VocrinBackend::Auto);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().display(), "model file not found: load " + missing + ": file not found (status 3)");
  // The length is given because a plain literal would end at the NUL and become "a". The kind
  // shows that the path is refused for its content and not looked up as a shortened name.
  auto bad = VocrinModelHandle::load(std::string("a\0b", 3), VocrinBackend::Auto);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InteriorNul);
}

TEST_F(VocrinBinding, ModelAnswersAndLivesAsLongAsItsSessions) {
  {
    VocrinModelHandle m = load();
    EXPECT_EQ(script().backend_request_seen, VOCRIN_BACKEND_CPU);
    EXPECT_STREQ(m.arch(), "voxtral_realtime");
    EXPECT_STREQ(m.backend(), "CPU");
    EXPECT_FALSE(m.supports(VOCRIN_FEATURE_PNC));
    VocrinCapabilities caps = m.capabilities();
    EXPECT_EQ(caps.languages, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_TRUE(caps.streaming);
    EXPECT_EQ(caps.timestamps, VOCRIN_TIMESTAMPS_SEGMENT);
    auto dev = m.device();
    ASSERT_TRUE(dev.ok());
    EXPECT_EQ(dev->backend, "cpu");
    EXPECT_EQ(dev->type, VOCRIN_DEVICE_TYPE_CPU);
    VocrinSession s = session(m);
    // One reference belongs to the handle and one to the session, which is how a session keeps its
    // model loaded.
    EXPECT_EQ(m.use_count(), 2);
    VocrinModelHandle copy = m;
    (void)copy;
    // Sessions keep the model: dropping every handle but the session's leaves it loaded.
    std::optional<VocrinSession> kept(std::move(s));
    { VocrinModelHandle gone = std::move(m); }
    EXPECT_EQ(script().models_destroyed, 0);
  }
  // The session and the handle were both moved before they went away. Counts of exactly one show
  // that moved-from objects release nothing a second time.
  EXPECT_EQ(script().sessions_destroyed, 1);
  EXPECT_EQ(script().models_destroyed, 1);
}

TEST(VocrinBindingDevices, EnumerateListsTheRegistry) {
  std::vector<VocrinDeviceInfo> devices = VocrinDeviceInfo::enumerate();
  // Compared with the library's own count and not a fixed number, since the devices differ from
  // machine to machine.
  ASSERT_EQ(static_cast<int32_t>(devices.size()), vocrin_device_count());
  for (size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(devices[i].index, static_cast<int32_t>(i));
    EXPECT_NE(devices[i].raw, nullptr);
    EXPECT_FALSE(devices[i].name.empty());
  }
}

TEST_F(VocrinBinding, RunCopiesTheTranscript) {
  VocrinModelHandle m = load();
  VocrinSession s = session(m);
  VocrinRunOptions opts;
  opts.language = "de";
  auto t = s.run(pcm_, opts);
  ASSERT_TRUE(t.ok()) << t.error().display();
  // The request's "de" reaches the library, while the transcript's language below is the "en" that
  // the library answers. The result isn't filled from the options.
  EXPECT_EQ(script().run_language, "de");
  EXPECT_EQ(t->text, "hello world");
  EXPECT_EQ(t->raw_text, "hello world");
  EXPECT_EQ(t->language, "en");
  EXPECT_EQ(t->timestamp_kind, VOCRIN_TIMESTAMPS_SEGMENT);
  ASSERT_EQ(t->words.size(), 2u);
  EXPECT_EQ(t->words[1].text, "world");
  EXPECT_EQ(t->words[1].start_ms, 500);
  ASSERT_EQ(t->segments.size(), 1u);
  EXPECT_EQ(t->segments[0].n_words, 2);
  EXPECT_TRUE(t->tokens.empty());
  EXPECT_FLOAT_EQ(t->timings.load_ms, 1.5f);
  EXPECT_FLOAT_EQ(t->timings.t2_ms, 2.0f);

  // Not among the two languages written into the model file, so the run is refused with status 10.
  opts.language = "ja";
  auto refused = s.run(pcm_, opts);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "unsupported request: run: unsupported language (status 10)");
}

TEST_F(VocrinBinding, TruncatedAndAbortedRunsCarryThePartialTranscript) {
  VocrinModelHandle m = load();
  VocrinSession s = session(m);
  script().run_status = VOCRIN_STATUS_OUTPUT_TRUNCATED;
  script().run_text = "cut off here";
  auto t = s.run(pcm_);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind(), ErrorKind::OutputTruncated);
  EXPECT_EQ(t.error().display(),
            "output truncated before end-of-stream: run: output truncated: decode hit the context/generation cap "
            "before end-of-stream (status 18)");
  // Truncated and aborted runs still have usable text, so their errors carry it. Input that is too
  // long produced none, and the pointer is null in the last case.
  ASSERT_NE(t.error().partial_transcript(), nullptr);
  EXPECT_EQ(t.error().partial_transcript()->text, "cut off here");
  script().run_status = VOCRIN_STATUS_ABORTED;
  auto a = s.run(pcm_);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind(), ErrorKind::Aborted);
  ASSERT_NE(a.error().partial_transcript(), nullptr);
  script().run_status = VOCRIN_STATUS_INPUT_TOO_LONG;
  auto l = s.run(pcm_);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().partial_transcript(), nullptr);
}

TEST_F(VocrinBinding, RequestAbortStopsARunFromAnotherThread) {
  VocrinModelHandle m = load();
  VocrinSession s = session(m);
  std::promise<void> started;
  // Fires inside the run, so the abort below can't come before the run has begun. The hook is
  // cleared before the next run, because a second set_value on the same promise would throw.
  script().run_hook = [&] { started.set_value(); };
  script().run_until_aborted = true;
  auto running = std::async(std::launch::async, [&] { return s.run(pcm_); });
  started.get_future().wait();
  s.request_abort();
  auto r = running.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Aborted);
  // Shows that the library asked for the abort state during the run; the request takes effect only
  // through those checks.
  EXPECT_GT(s.abort_checks(), 0u);

  // The request stays until cleared: the next run stops at once, then runs again after clear_abort.
  script().run_hook = nullptr;
  EXPECT_EQ(s.run(pcm_).error().kind(), ErrorKind::Aborted);
  s.clear_abort();
  // Without this the last run would wait for an abort that nobody requests any more.
  script().run_until_aborted = false;
  EXPECT_TRUE(s.run(pcm_).ok());
}

TEST_F(VocrinBinding, BadRequestsFailBeforeTheLibrary) {
  VocrinModelHandle m = load();
  VocrinSession s = session(m);
  VocrinRunOptions opts;
  // The NUL stands at index 1 of the three bytes, the position given in the message. The run count
  // stays zero because the strings are checked before the library is called.
  opts.language = std::string("e\0n", 3);
  auto r = s.run(pcm_, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InteriorNul);
  EXPECT_EQ(r.error().display(), "string contains an interior NUL byte: nul byte found in provided data at position: 1");
  EXPECT_EQ(script().runs, 0);

  // Only the count is looked at: the check comes before any sample is read.
  const size_t too_many = static_cast<size_t>(INT32_MAX) + 1;
  // INT32_MAX + 1 is 2147483648, one more than the limit of 2147483647; the message must name both
  // numbers.
  auto big = s.run(std::span<const float>(pcm_.data(), too_many));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_NE(big.error().message().find("2147483648"), std::string::npos);
  EXPECT_NE(big.error().message().find("2147483647"), std::string::npos);
  EXPECT_EQ(script().runs, 0);
}

TEST(VocrinBindingOptions, ToRawFillsTheLibraryRecords) {
  VocrinRunOptions opts;
  auto plain = opts.to_raw();
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->get()->timestamps, 1);
  EXPECT_EQ(plain->get()->family_option, -1);
  EXPECT_EQ(plain->get()->extension, nullptr);
  EXPECT_EQ(plain->get()->language, nullptr);

  opts.task = 1;
  opts.pnc = 2;
  opts.flags = 1;
  opts.family_option = 5;
  opts.language = "en";
  opts.target_language = "de";
  opts.extension = SortformerExtension{2};
  auto raw = opts.to_raw();
  ASSERT_TRUE(raw.ok());
  // Strings as short as "en" usually lie inside the std::string object itself. The raw pointers
  // stay valid only if the move leaves the strings where they are, so the owner must not hold them
  // as plain members that move with it.
  RawRunParams moved = std::move(raw).value();  // pointers survive the move
  const vocrin_run_params* p = moved.get();
  EXPECT_EQ(p->task, 1);
  EXPECT_EQ(p->pnc, 2);
  EXPECT_EQ(p->flags, 1);
  EXPECT_EQ(p->family_option, 5);
  EXPECT_STREQ(p->language, "en");
  EXPECT_STREQ(p->target_language, "de");
  // The extension is an untyped pointer, and the tag in the record tells the library which type
  // lies behind it. Tag and record type have to be changed together.
  const auto* sf = static_cast<const vocrin_sortformer_stream_ext*>(p->extension);
  ASSERT_NE(sf, nullptr);
  EXPECT_EQ(sf->tag, VOCRIN_EXT_SORTFORMER);
  EXPECT_EQ(sf->value, 2u);
  // A value out of range is no error: 7 becomes 0, while 2 above was passed through.
  opts.extension = SortformerExtension{7};
  auto out_of_range = opts.to_raw();
  EXPECT_EQ(static_cast<const vocrin_sortformer_stream_ext*>(out_of_range->get()->extension)->value, 0u);

  WhisperExtension w;
  w.initial_prompt = "Tivok";
  w.temperature = 0.4f;
  w.seed = 9;
  w.condition_on_prev_tokens = 1;
  opts.extension = w;
  auto wr = opts.to_raw();
  ASSERT_TRUE(wr.ok());
  const auto* wx = static_cast<const vocrin_whisper_run_ext*>(wr->get()->extension);
  EXPECT_EQ(wx->tag, VOCRIN_EXT_WHISPER_RUN);
  EXPECT_STREQ(wx->initial_prompt, "Tivok");
  EXPECT_FLOAT_EQ(wx->temperature, 0.4f);
  EXPECT_EQ(wx->seed, 9u);
  EXPECT_EQ(wx->condition_on_prev_tokens, 1);
  EXPECT_EQ(wx->max_prompt_tokens, 223);  // not overridden
  EXPECT_FLOAT_EQ(wx->no_speech_threshold, 0.6f);
  // A NUL at the very end counts as an interior one too, and the check also covers strings inside
  // the extension.
  w.initial_prompt = std::string("a\0", 2);
  opts.extension = w;
  auto bad = opts.to_raw();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InteriorNul);
}

TEST_F(VocrinBinding, OneStreamPerModel) {
  VocrinModelHandle m = load();
  VocrinSession a = session(m);
  // Both sessions share one model. The stream is begun on the first, so each refusal of the second
  // shows that the claim belongs to the model and not to the session.
  VocrinSession b = session(m);
  script().hypotheses = {{"live text"}};
  auto stream = VocrinStream::begin(a);
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  EXPECT_TRUE(stream->holds_model());

  auto busy_run = b.run(pcm_);
  ASSERT_FALSE(busy_run.ok());
  EXPECT_EQ(busy_run.error().kind(), ErrorKind::ModelBusy);
  EXPECT_EQ(busy_run.error().message(), "a stream is active on this model; finish or drop it before run()");
  auto busy_begin = VocrinStream::begin(b);
  ASSERT_FALSE(busy_begin.ok());
  EXPECT_EQ(busy_begin.error().display(), "model busy: a stream is already active on this model");

  auto u = stream->feed(pcm_);
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->changed);
  EXPECT_EQ(u->revision, 1);
  EXPECT_EQ(u->audio_received_ms, 100);
  VocrinStreamText t = stream->text();
  EXPECT_EQ(t.text, "live text");
  EXPECT_EQ(t.committed, "");
  // Until the stream is finalized the whole hypothesis is tentative; finalize then moves it to the
  // committed part.
  EXPECT_EQ(t.tentative, "live text");

  auto fin = stream->finalize();
  ASSERT_TRUE(fin.ok());
  EXPECT_TRUE(fin->is_final);
  EXPECT_FALSE(stream->holds_model());
  EXPECT_EQ(stream->text().committed, "live text");
  EXPECT_TRUE(b.run(pcm_).ok());

  // After a reset, and after a drop, the model is free again too.
  auto second = VocrinStream::begin(b);
  ASSERT_TRUE(second.ok());
  // The stream object is still alive when the next run succeeds, so the reset itself gives the
  // model back. In the block below it is the destructor that does so.
  second->reset();
  EXPECT_TRUE(a.run(pcm_).ok());
  {
    auto third = VocrinStream::begin(b);
    ASSERT_TRUE(third.ok());
    EXPECT_FALSE(a.run(pcm_).ok());
  }
  EXPECT_TRUE(a.run(pcm_).ok());
}

TEST_F(VocrinBinding, AFailedFinalizeStillReleasesTheModel) {
  VocrinModelHandle m = load();
  VocrinSession s = session(m);
  auto stream = VocrinStream::begin(s);
  ASSERT_TRUE(stream.ok());
  script().finalize_status = VOCRIN_STATUS_BACKEND_ERROR;
  auto fin = stream->finalize();
  ASSERT_FALSE(fin.ok());
  EXPECT_EQ(fin.error().display(), "backend error: stream finalize: backend error (status 8)");
  // The stream is still in scope, so the failed finalize must have released the model itself.
  // Otherwise an error would block every later run until the stream is dropped.
  EXPECT_TRUE(s.run(pcm_).ok());
}

TEST_F(VocrinBinding, AFailedFeedIsAnErrorAndTheStreamCanBeDropped) {
  VocrinModelHandle m = load();
  VocrinSession s = session(m);
  {
    auto stream = VocrinStream::begin(s);
    ASSERT_TRUE(stream.ok());
    // The run that follows the block depends on the stream's destructor, which has to clean up
    // after a failed feed as well.
    script().feed_status = VOCRIN_STATUS_INPUT_TOO_LONG;
    auto u = stream->feed(pcm_);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().display(), "input too long: stream feed: input audio too long for model context (status 17)");
  }
  EXPECT_TRUE(s.run(pcm_).ok());
}

TEST_F(VocrinBinding, AnExceptionInStreamBeginLeavesTheSessionUsable) {
  VocrinModelHandle m = load();
  VocrinSession s = session(m);
  // The exception must not leave begin. It arrives as an ordinary backend error with status 8, and
  // its own text isn't part of the message.
  script().begin_hook = [] { throw std::runtime_error("decoder state allocation failed"); };
  auto failed = VocrinStream::begin(s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "backend error: stream begin: backend error (status 8)");
  // Neither the model nor the session is left busy.
  auto t = s.run(pcm_);
  EXPECT_TRUE(t.ok()) << t.error().display();
  // The hook would otherwise throw again and the second begin would fail as well.
  script().begin_hook = nullptr;
  auto again = VocrinStream::begin(s);
  EXPECT_TRUE(again.ok()) << again.error().display();
}

TEST_F(VocrinBinding, ADroppedStreamDoesNotResetALaterOneOnTheSameSession) {
  VocrinModelHandle m = load();
  VocrinSession s = session(m);
  script().hypotheses = {{"second stream"}};
  auto first = VocrinStream::begin(s);
  ASSERT_TRUE(first.ok());
  // Finalizing frees the model while the first stream object lives on, so two stream objects now
  // refer to the same session.
  ASSERT_TRUE(first->finalize().ok());
  auto second = VocrinStream::begin(s);
  ASSERT_TRUE(second.ok());
  { VocrinStream gone = std::move(first).value(); }
  // The first stream has just been destroyed. Had its destructor reset the session, this feed
  // would meet a stream that is no longer active.
  EXPECT_TRUE(second->feed(pcm_).ok());
  EXPECT_EQ(second->text().text, "second stream");
}

TEST(VocrinBindingLog, LibraryLinesReachTheApplicationLog) {
  std::mutex mu;
  std::vector<std::pair<fw::log::Level, std::string>> seen;
  int id = fw::log::add_output([&](const fw::log::Record& r, const std::string&) {
    if (r.target != "vocrin_cpp") return;
    std::lock_guard lock(mu);
    seen.emplace_back(r.level, std::string(r.message));
  });
  // Trailing newlines are stripped and the text is put in quotes, so the entry reads "two
  // newlines" with the quotes included.
  forward_library_log(VOCRIN_LOG_WARN, "two newlines\n\n", nullptr);
  forward_library_log(VOCRIN_LOG_INFO, "info", nullptr);
  forward_library_log(VOCRIN_LOG_ERROR, "error", nullptr);
  forward_library_log(VOCRIN_LOG_DEBUG, "debug", nullptr);
  // A continuation line has no level of its own and is logged as Info. The three calls after it
  // leave no entry: level NONE, the unknown level 6 and a null text.
  forward_library_log(VOCRIN_LOG_CONT, "cont", nullptr);
  forward_library_log(VOCRIN_LOG_NONE, "dropped", nullptr);
  forward_library_log(6, "dropped too", nullptr);
  forward_library_log(VOCRIN_LOG_INFO, nullptr, nullptr);

  // Installed as the library's sink, the library's own lines arrive the same way.
  vocrin_log_set(forward_library_log, nullptr);
  vocrin_model_load_params p;
  vocrin_model_load_params_init(&p);
  // The backend is judged before the file: the path doesn't exist either, yet the status is
  // invalid argument and not file not found.
  p.backend = 8;
  vocrin_model* model = nullptr;
  EXPECT_EQ(vocrin_model_load_file("/nowhere.gguf", &p, &model), VOCRIN_STATUS_INVALID_ARGUMENT);
  // The output refers to mu and seen on this stack, so it must go before they do. After that the
  // list can be read without the lock.
  fw::log::remove_output(id);

  // Five of the eight direct calls get through, and the library's own error line is the sixth.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], std::make_pair(fw::log::Level::Warn, std::string("\"two newlines\"")));
  EXPECT_EQ(seen[1].first, fw::log::Level::Info);
  EXPECT_EQ(seen[2].first, fw::log::Level::Error);
  EXPECT_EQ(seen[3].first, fw::log::Level::Debug);
  EXPECT_EQ(seen[4].first, fw::log::Level::Info);
  EXPECT_EQ(seen[5], std::make_pair(fw::log::Level::Error, std::string("\"vocrin_model_load_file: invalid backend request 8\"")));
}

}  // namespace
