// The live preview's worker with the test family and with an engine of the test's own: the
// recorder's audio streamed, the overlay's text events, the final answer, and every way it steps
// aside for a batch run.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fw/app_threads.h"
#include "llm/log_capture.h"
#include "managers/transcription/engines/engine.h"
#include "pipeline_fixture.h"

namespace tivok {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using vocrin_test::Hypothesis;
using vocrin_test::script;

// What a fake engine's streams show, and what they were asked.
struct FakePlan {
  EngineType type = EngineType::Parakeet;
  // In order: streaming, translation, languages, architecture, variant and backend. The log lines
  // expected further down spell out these same values.
  EngineCapabilities caps{true, false, {"de", "fr"}, "fake-arch", "fake-variant", "fake-backend"};
  std::vector<EngineStreamText> after_feed;  // the text after each feed; the last repeats
  EngineStreamText final_text;
  // Either error, when set, makes the matching call fail with that text; detected is what the
  // stream reports as the spoken language.
  std::optional<std::string> begin_error, finalize_error, detected;

  // Guards the record below, which the preview's worker writes while the test thread may read it.
  // The tests set the fields above before load_fake and then leave them alone.
  std::mutex mu;
  // Empty until begin_stream is reached; it is filled in even when the begin then fails.
  std::optional<RunLanguage> begun;
  std::vector<size_t> fed;  // block sizes
  // streams_open rises in begin_stream and falls in the stream's destructor, so zero means that
  // every stream handed out has been destroyed.
  int finalizes = 0, resets = 0, streams_open = 0, runs = 0;
};

// Plays back the plan's texts and counts the calls made on it. It shares ownership of the plan, so
// its destructor can still write the count after the engine that made it is gone.
class FakeStream final : public EngineStream {
 public:
  explicit FakeStream(std::shared_ptr<FakePlan> plan) : plan_(std::move(plan)) {}
  ~FakeStream() override {
    std::lock_guard lock(plan_->mu);
    --plan_->streams_open;
  }
  fw::Result<EngineStreamUpdate> feed(std::span<const float> samples) override {
    std::lock_guard lock(plan_->mu);
    // Refused before it is recorded, so fed lists non-empty blocks only.
    if (samples.empty()) return fw::err("empty block");
    plan_->fed.push_back(samples.size());
    const auto& list = plan_->after_feed;
    // The index stops at the last entry: with three texts, five feeds read entries 0, 1, 2, 2 and
    // 2. An empty list gives an empty text each time.
    const EngineStreamText next = list.empty() ? EngineStreamText{} : list[std::min(next_++, list.size() - 1)];
    return advance(next);
  }
  EngineStreamText text() const override { return text_; }
  fw::Result<EngineStreamUpdate> finalize() override {
    std::lock_guard lock(plan_->mu);
    // Counted before the scripted failure, so a failed attempt shows up as 1 too.
    ++plan_->finalizes;
    if (plan_->finalize_error) return fw::err(*plan_->finalize_error);
    return advance(plan_->final_text);
  }
  std::optional<std::string> detected_language() const override { return plan_->detected; }
  // Only counted: the current text and the position in the script stay as they are.
  void reset() override {
    std::lock_guard lock(plan_->mu);
    ++plan_->resets;
  }

 private:
  // Compares the new text with the last one before replacing it. Going from tentative "Hallo" to
  // committed "Hallo" with tentative " Welt" sets both flags; the same text again sets neither.
  // The revision rises by one even when nothing changed. Both callers already hold the plan's
  // mutex, so it is not locked here.
  EngineStreamUpdate advance(const EngineStreamText& next) {
    EngineStreamUpdate u;
    u.committed_changed = next.committed != text_.committed;
    u.tentative_changed = next.tentative != text_.tentative;
    u.revision = ++revision_;
    text_ = next;
    return u;
  }
  std::shared_ptr<FakePlan> plan_;
  EngineStreamText text_;
  size_t next_ = 0;
  uint32_t revision_ = 0;
};

// An engine whose answers come from the plan. The manager takes ownership of the engine, so the
// test keeps its own pointer to the plan to see what was asked of it.
class FakeEngine final : public Engine {
 public:
  explicit FakeEngine(std::shared_ptr<FakePlan> plan) : plan_(std::move(plan)) {}
  EngineType type() const override { return plan_->type; }
  std::optional<std::string> bound_backend() const override { return std::nullopt; }
  // The fixed text tells a batch transcript from a streamed one, and the run count tells whether
  // the batch path was taken at all. The candidates go back unchanged.
  fw::Result<EngineRunOutput> run(const std::vector<float>&, const AppSettings&, const std::string&,
                                  std::vector<std::string> candidates) override {
    std::lock_guard lock(plan_->mu);
    ++plan_->runs;
    EngineRunOutput out;
    out.text = "batch text";
    out.candidates = std::move(candidates);
    return out;
  }
  // Nothing to interrupt, since run returns at once.
  void request_abort() const override {}
  void clear_abort() const override {}
  EngineCapabilities capabilities() const override { return plan_->caps; }
  fw::Result<std::unique_ptr<EngineStream>> begin_stream(const RunLanguage& run) override {
    // Without the capability the base class gives the answer, and the plan's record is left
    // untouched.
    if (!plan_->caps.streaming) return Engine::begin_stream(run);
    std::lock_guard lock(plan_->mu);
    plan_->begun = run;
    // Fails before streams_open is raised, because no stream is handed out whose destructor could
    // lower it again.
    if (plan_->begin_error) return fw::err(*plan_->begin_error);
    ++plan_->streams_open;
    return std::unique_ptr<EngineStream>(new FakeStream(plan_));
  }

 private:
  std::shared_ptr<FakePlan> plan_;
};

class LivePreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are registered with the app before the pipeline is built on that same app.
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(settings_dir.path / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    pipeline = std::make_unique<testing::Pipeline>(app);
    ASSERT_TRUE(settings_backend(&app)
                    .update([](AppSettings& s) {
                      s.selected_model = "tiny";
                      s.chinese_script = ChineseScript::AsTranscribed;
                    })
                    .ok());
    pipeline->write_model("tiny", {"en"});
  }
  void TearDown() override {
    // No worker outlives its test.
    EXPECT_TRUE(until([&] { return tm().current_stream_id.load() == 0; }));
    // Joined while the pipeline and the app still exist; the fixture's members are destroyed only
    // after TearDown.
    fw::app_threads(app).stop_and_join();
    // Flushed while the folder holding the settings file is still there.
    fw::KvStore::flush_all();
  }
  TranscriptionManager& tm() { return *pipeline->transcription; }
  // Polls every 2 ms for up to 60 s and returns whether the condition came true. The deadline is
  // looked at only after a failed try, so the condition is tested at least once. The tests need it
  // because the worker changes its state on another thread.
  bool until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  static bool has(test::LogCapture& logs, const std::string& text) { return logs.all().find(text) != std::string::npos; }
  // Reads the slot under the engine lock, since the worker takes the engine out and puts it back
  // from its own thread.
  bool engine_in_slot() {
    auto lock = tm().lock_engine();
    return tm().engine_slot().has_value();
  }
  void feed() {
    // Audio goes in through stream_feed, while finish uses the sender. The 1600 samples are the
    // block size that the fake's record is compared with.
    const std::vector<float> block(1600, 0.1f);
    tm().stream_feed->send_audio(block);
  }
  std::vector<json> texts() { return pipeline->payloads("stream-text-event"); }
  // Ends the stream as the transcription task does.
  std::optional<LiveTranscript> finish() {
    // No sender means that the preview has already ended or stepped aside, so the result is none
    // without any waiting.
    auto sender = tm().take_stream_sender();
    if (!sender) return std::nullopt;
    auto reply = std::make_shared<LiveReply>();
    auto answer = reply->get_future();
    EXPECT_TRUE(sender->send(StreamMessage::finish(reply)));
    // Drops the test's own share of the reply, so that during the wait only the receiving side
    // keeps it alive.
    reply.reset();
    EXPECT_EQ(answer.wait_for(60s), std::future_status::ready);
    return answer.get();
  }
  // Loads the test family's model and puts an engine following `plan` in its place.
  void load_fake(const std::shared_ptr<FakePlan>& plan) {
    // A real model is loaded first because only the engine inside an existing slot is swapped; the
    // model is still known as "tiny", which is the name the log lines carry.
    ASSERT_TRUE(tm().load_model("tiny").ok());
    auto lock = tm().lock_engine();
    ASSERT_TRUE(tm().engine_slot().has_value());
    tm().engine_slot()->engine = std::make_unique<FakeEngine>(plan);
    // The slot keeps the type apart from the engine, so both are replaced together under the one
    // lock.
    tm().engine_slot()->type = plan->type;
  }
  // The text is the tokens joined without a separator, so a word carries its own leading space:
  // {"Hello", " world"} gives "Hello world".
  static Hypothesis hypothesis(std::vector<std::string> tokens, int32_t final_tokens) {
    Hypothesis h;
    for (const auto& t : tokens) h.text += t;
    // Moved only after the loop above has read the tokens.
    h.tokens = std::move(tokens);
    h.final_tokens = final_tokens;
    return h;
  }

  // The order of these members matters: they are destroyed in reverse, the pipeline before the app
  // it was built on, and the folder last.
  test::TempDir settings_dir;
  fw::App app;
  std::unique_ptr<testing::Pipeline> pipeline;
};

TEST_F(LivePreviewTest, TheRecordingIsStreamedAndItsFinalTextAnswersTheFinish) {
  script().hypotheses = {hypothesis({"Hello"}, 0), hypothesis({"Hello"}, 0), hypothesis({"Hello", " world"}, 1)};
  // The full stop appears in this hypothesis only, so an answer that has it must come from
  // finalizing and not from the last text shown.
  script().final_hypothesis = hypothesis({"Hello", " world", "."}, 3);
  script().has_final_hypothesis = true;
  ASSERT_TRUE(tm().load_model("tiny").ok());
  test::LogCapture logs;

  ASSERT_TRUE(tm().start_stream());
  EXPECT_FALSE(tm().start_stream());  // one live preview at a time
  ASSERT_TRUE(until([&] { return tm().stream_active.load(); }));
  EXPECT_FALSE(engine_in_slot());  // the worker holds it while it streams
  // The slot is empty, yet the model still counts as loaded, because the worker has only borrowed
  // the engine.
  EXPECT_TRUE(tm().model_load_status().is_loaded);

  feed();
  ASSERT_TRUE(until([&] { return texts().size() == 1; }));
  // The same hypothesis again changes nothing and sends no event; the next one does.
  feed();
  feed();
  ASSERT_TRUE(until([&] { return texts().size() == 2; }));
  EXPECT_EQ(script().feeds, 3);
  const auto events = texts();
  // Where the library draws the line between committed and tentative is left open; only the two
  // parts together are compared.
  EXPECT_EQ(events[0]["committed"].get<std::string>() + events[0]["tentative"].get<std::string>(), "Hello");
  EXPECT_EQ(events[1]["committed"].get<std::string>() + events[1]["tentative"].get<std::string>(), "Hello world");

  auto live = finish();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->text, "Hello world.");
  EXPECT_EQ(live->languages, std::vector<std::string>{"en"});
  EXPECT_EQ(script().finalizes, 1);
  EXPECT_EQ(script().runs, 0);
  EXPECT_TRUE(engine_in_slot());  // handed back before the answer
  // The worker may clear these ids after it has sent the answer, so they are waited for and not
  // read at once.
  ASSERT_TRUE(until([&] { return tm().current_stream_id.load() == 0 && tm().engine_holder.load() == 0; }));
  EXPECT_FALSE(tm().stream_active.load());
  EXPECT_TRUE(has(logs, "Live streaming transcription started (model 'tiny', backend '"));
  // The updates are the two events, not the three feeds, and 12 is the length of "Hello world.",
  // the final text.
  EXPECT_TRUE(has(logs, "3 frames fed, 2 updates emitted, 12 chars"));

  // The next recording streams again.
  ASSERT_TRUE(tm().start_stream());
  ASSERT_TRUE(until([&] { return tm().stream_active.load(); }));
  EXPECT_TRUE(finish().has_value());
}

TEST_F(LivePreviewTest, TheWorkerStepsAsideWhenStreamingIsImpossible) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool feed_stays;  // the task still finds a sender, and its finish is answered with none
    const char* log;
  };
  const std::vector<Case> cases = {
      {"a model that cannot stream", [] { script().streaming = 0; }, false,
       "Live preview: model 'tiny' arch='granite_speech_nar'"},
      {"a stream that fails to begin", [] { script().begin_status = VOCRIN_STATUS_INVALID_ARGUMENT; }, true,
       "Failed to begin stream: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script() = {};
    c.prepare();
    // The model is loaded anew after the script has changed, so that its engine starts from the
    // case's values.
    tm().unload_model();
    ASSERT_TRUE(tm().load_model("tiny").ok());
    test::LogCapture logs;
    pipeline->clear_events();
    ASSERT_TRUE(tm().start_stream());
    // The log line shows that the worker has made its decision. Looking at the slot straight after
    // start_stream could find the engine there simply because the worker had not taken it yet.
    ASSERT_TRUE(until([&] { return has(logs, c.log); }));
    ASSERT_TRUE(until([&] { return engine_in_slot(); }));  // handed back
    // Sent once the engine is back, so this audio has to be dropped: no feed and no text event may
    // follow from it.
    feed();
    if (c.feed_stays) {
      EXPECT_FALSE(finish().has_value());
    } else {
      ASSERT_TRUE(until([&] { return tm().current_stream_id.load() == 0; }));
      EXPECT_EQ(tm().take_stream_sender(), nullptr);  // the task transcribes in batch at once
    }
    ASSERT_TRUE(until([&] { return tm().current_stream_id.load() == 0; }));
    EXPECT_FALSE(tm().stream_active.load());
    EXPECT_TRUE(texts().empty());
    EXPECT_EQ(script().feeds, 0);
    EXPECT_TRUE(has(logs, c.log));
    // The batch run that follows finds the engine.
    EXPECT_TRUE(tm().transcribe(std::vector<float>(16000, 0.1f)).ok());
  }
}

TEST_F(LivePreviewTest, AFinishSentWhileTheModelLoadsIsAnsweredOnceTheStreamBegins) {
  script().final_hypothesis = hypothesis({"Loaded"}, 1);
  script().has_final_hypothesis = true;
  ASSERT_TRUE(tm().load_model("tiny").ok());
  {
    std::lock_guard lock(tm().is_loading->mu);
    // The flag is raised by hand on a model that is already loaded, so a load seems to be under
    // way for as long as the test wants.
    tm().is_loading->loading = true;
  }
  ASSERT_TRUE(tm().start_stream());
  // finish blocks until it is answered, so it runs on a thread of its own while this one ends the
  // pretended load.
  auto answer = std::async(std::launch::async, [&] { return finish(); });
  // The timeout is the wanted outcome: the finish gets no answer while the load lasts.
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
  {
    std::lock_guard lock(tm().is_loading->mu);
    tm().is_loading->loading = false;
  }
  // A worker asleep on the condition variable has to be woken to see that the flag has changed.
  tm().is_loading->cv.notify_all();
  auto live = answer.get();
  ASSERT_TRUE(live.has_value());
  // No audio was fed, so this text can come only from finalizing the stream.
  EXPECT_EQ(live->text, "Loaded");
}

TEST_F(LivePreviewTest, ACancelOrALostSenderEndsTheStreamWithoutAnswer) {
  script().hypotheses = {hypothesis({"Hi"}, 0)};
  ASSERT_TRUE(tm().load_model("tiny").ok());
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "senders released");
    // The count runs on through both passes, so each one compares with its own starting value.
    const int resets = script().resets;
    ASSERT_TRUE(tm().start_stream());
    ASSERT_TRUE(until([&] { return tm().stream_active.load(); }));
    if (cancel) {
      tm().cancel_pending();
      // Read without waiting: the cancel must have cleared the flag by the time it returns, while
      // the engine's return is awaited below.
      EXPECT_FALSE(tm().stream_active.load());
    } else {
      // The sender is released with no finish sent, so the worker has to end on the loss of the
      // sender alone.
      tm().take_stream_sender().reset();
    }
    ASSERT_TRUE(until([&] { return tm().current_stream_id.load() == 0 && tm().engine_holder.load() == 0; }));
    EXPECT_TRUE(engine_in_slot());
    EXPECT_GT(script().resets, resets);  // the library's stream does not stay open
    EXPECT_EQ(script().finalizes, 0);
  }
}

TEST_F(LivePreviewTest, AModelUnloadedDuringThePreviewIsFreedAndTheFinishStillAnswered) {
  script().final_hypothesis = hypothesis({"Bye"}, 1);
  script().has_final_hypothesis = true;
  ASSERT_TRUE(tm().load_model("tiny").ok());
  ASSERT_TRUE(tm().start_stream());
  ASSERT_TRUE(until([&] { return tm().stream_active.load(); }));
  // The worker holds the engine now, so the unload cannot free it from the slot. The stream may
  // still finish, after which the engine must be destroyed and not handed back.
  tm().unload_model();
  auto live = finish();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->text, "Bye");
  ASSERT_TRUE(until([&] { return tm().current_stream_id.load() == 0; }));
  EXPECT_FALSE(engine_in_slot());
  EXPECT_FALSE(tm().model_load_status().is_loaded);
  EXPECT_EQ(script().models_destroyed, 1);
}

TEST_F(LivePreviewTest, AnEmptyBlockIsOnlyAFeedFailure) {
  script().hypotheses = {hypothesis({"Still"}, 1)};
  ASSERT_TRUE(tm().load_model("tiny").ok());
  test::LogCapture logs;
  ASSERT_TRUE(tm().start_stream());
  ASSERT_TRUE(until([&] { return tm().stream_active.load(); }));
  // The empty block goes first, so the text event from the ordinary block after it proves that the
  // stream outlived the failure.
  tm().stream_feed->send_audio({});
  feed();
  ASSERT_TRUE(until([&] { return texts().size() == 1; }));
  EXPECT_TRUE(has(logs, "stream feed failed: "));
  auto live = finish();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->text, "Still");
}

TEST_F(LivePreviewTest, AnyEngineThatCanStreamIsStreamedThroughTheInterface) {
  auto plan = std::make_shared<FakePlan>();
  // Each text is {full, committed, tentative}. The third one moves "Hallo" from tentative to
  // committed and adds " Welt".
  plan->after_feed = {{"Hallo", "", "Hallo"}, {"Hallo", "", "Hallo"}, {"Hallo Welt", "Hallo", " Welt"}};
  plan->final_text = {"Hallo Welt.", "Hallo Welt.", ""};
  plan->detected = "fr";
  load_fake(plan);
  test::LogCapture logs;

  ASSERT_TRUE(tm().start_stream());
  ASSERT_TRUE(until([&] { return tm().stream_active.load(); }));
  EXPECT_FALSE(engine_in_slot());
  for (int i = 0; i < 3; ++i) feed();
  ASSERT_TRUE(until([&] { return texts().size() == 2; }));
  // The second feed changed nothing and sent nothing.
  EXPECT_EQ(texts(), (std::vector<json>{{{"committed", ""}, {"tentative", "Hallo"}},
                                        {{"committed", "Hallo"}, {"tentative", " Welt"}}}));

  auto live = finish();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->text, "Hallo Welt.");
  // These are the fake's languages; the tiny model was written with "en" alone, so the list comes
  // from the engine in the slot.
  EXPECT_EQ(live->languages, (std::vector<std::string>{"de", "fr"}));
  // No language went in, so the stream's own answer names it.
  EXPECT_EQ(live->language_source, LanguageSource::model_detected("fr"));
  EXPECT_TRUE(engine_in_slot());
  ASSERT_TRUE(until([&] { return tm().current_stream_id.load() == 0; }));
  {
    std::lock_guard lock(plan->mu);
    // With the language settings left as they were, the stream begins with a default RunLanguage.
    EXPECT_EQ(plan->begun, RunLanguage{});
    // The blocks arrive as they were sent, neither split nor joined.
    EXPECT_EQ(plan->fed, std::vector<size_t>(3, 1600));
    EXPECT_EQ(plan->finalizes, 1);
    EXPECT_EQ(plan->streams_open, 0);
    EXPECT_EQ(plan->runs, 0);  // the live text spared the batch run
  }
  // The test family's engine was fed nothing, so the audio went to the replacement alone.
  EXPECT_EQ(script().feeds, 0);
  EXPECT_TRUE(has(logs, "Live preview: model 'tiny' arch='fake-arch' variant='fake-variant' supports_streaming=true "
                        "supports_translate=false languages=[\"de\", \"fr\"]"));
  EXPECT_TRUE(has(logs, "Live streaming transcription started (model 'tiny', backend 'fake-backend')"));
  // 11 is the length of "Hallo Welt.".
  EXPECT_TRUE(has(logs, "3 frames fed, 2 updates emitted, 11 chars"));
}

TEST_F(LivePreviewTest, TheStreamIsBegunWithTheRunLanguageOfTheSettings) {
  // Replaces the English-only model from SetUp, so that the selected German is among the model's
  // languages.
  pipeline->write_model("tiny", {"en", "de"});
  ASSERT_TRUE(settings_backend(&app)
                  .update([](AppSettings& s) {
                    s.selected_language = "de";
                    s.translate_to_english = true;
                  })
                  .ok());
  auto plan = std::make_shared<FakePlan>();
  // The default plan cannot translate, so the capability is switched on to match the setting.
  plan->caps.translate = true;
  plan->final_text = {"Hello", "Hello", ""};
  // A detected language is offered on purpose: the source must still be reported as translated, so
  // translation takes precedence over detection.
  plan->detected = "fr";
  load_fake(plan);
  ASSERT_TRUE(tm().start_stream());
  ASSERT_TRUE(until([&] { return tm().stream_active.load(); }));
  auto live = finish();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->language_source, LanguageSource::translated());
  std::lock_guard lock(plan->mu);
  // Source language, target language and task, in that order.
  EXPECT_EQ(plan->begun, (RunLanguage{"de", "en", TranscriptionTask::Translate}));
}

TEST_F(LivePreviewTest, AnEngineStepsAsideAsItsCapabilitiesAndStreamsAnswer) {
  struct Case {
    const char* name;
    std::function<void(FakePlan&)> prepare;
    bool feed_stays;  // the task still finds a sender; its finish is answered with none
    const char* log;
  };
  // The first two engines declare that they cannot stream, so no sender is left. The last two
  // claim that they can and fail later, in begin_stream or in finalize, when a finish may already
  // be waiting for its answer.
  const std::vector<Case> cases = {
      {"an ONNX engine that cannot stream", [](FakePlan& p) { p.caps = {}; }, false,
       "Live preview: model 'tiny' is not a vocrin model; streaming is unavailable, using batch transcription"},
      {"a speech-library engine that cannot stream",
       [](FakePlan& p) {
         // With this type the log gives the architecture line; the Parakeet type of the case
         // before gets the message that it is not a vocrin model.
         p.type = EngineType::VocrinCpp;
         p.caps.streaming = false;
       },
       false, "Live preview: model 'tiny' arch='fake-arch' variant='fake-variant' supports_streaming=false"},
      {"a stream that fails to begin", [](FakePlan& p) { p.begin_error = "no stream today"; }, true,
       "Failed to begin stream: no stream today"},
      {"a stream that fails to finalize", [](FakePlan& p) { p.finalize_error = "broken"; }, true,
       "stream finalize failed: broken; falling back to batch transcription"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = std::make_shared<FakePlan>();
    plan->after_feed = {{"Hallo", "", "Hallo"}};
    c.prepare(*plan);
    // Clears out the fake of the case before; load_fake then loads the real model again and swaps
    // in the new one.
    tm().unload_model();
    load_fake(plan);
    test::LogCapture logs;
    pipeline->clear_events();
    ASSERT_TRUE(tm().start_stream());
    if (c.feed_stays) {
      // Sent without waiting for stream_active, so the finish may reach the worker before the
      // stream has begun or failed.
      EXPECT_FALSE(finish().has_value());
    } else {
      ASSERT_TRUE(until([&] { return tm().current_stream_id.load() == 0; }));
      EXPECT_EQ(tm().take_stream_sender(), nullptr);  // the task transcribes in batch at once
    }
    ASSERT_TRUE(until([&] { return tm().current_stream_id.load() == 0; }));
    EXPECT_TRUE(engine_in_slot());
    EXPECT_FALSE(tm().stream_active.load());
    EXPECT_TRUE(has(logs, c.log)) << logs.all();
    {
      std::lock_guard lock(plan->mu);
      // A stream whose finalize failed must be destroyed as well; where none was begun the count
      // never rose.
      EXPECT_EQ(plan->streams_open, 0);
      EXPECT_EQ(plan->finalizes, plan->finalize_error ? 1 : 0);
    }
    // Only the fake gives this text, so it also shows that the same engine came back to the slot
    // and not one loaded afresh.
    EXPECT_EQ(tm().transcribe(std::vector<float>(16000, 0.1f)).value(), "batch text");  // the batch run follows
  }
}

}  // namespace
}  // namespace tivok
