// Loading, running and unloading through the transcription manager with the test family.
#include <gtest/gtest.h>

#include <future>

#include "actions.h"
#include "commands/transcription.h"
#include "llm/log_capture.h"
#include "logging.h"
#include "pipeline_fixture.h"
#include "tivok/manager.h"

namespace tivok {
namespace {
using nlohmann::json;
using vocrin_test::script;

// Each test writes the model files it needs, tells script() how the speech library is to answer,
// and then drives the manager through tm(). The outcome is read from the returned text or error,
// from the engine slot, from the events recorded by the pipeline and from the counters in
// script().
class TranscriptionManagerTest : public testing::PipelineTest {
 protected:
  // initiate_model_load takes no model name, so "tiny" has to be the selected model for the
  // background loads. Without custom words or script conversion the scripted text can be compared
  // literally.
  void SetUp() override {
    PipelineTest::SetUp();
    set([](AppSettings& s) {
      s.selected_model = "tiny";
      s.custom_words.clear();
      s.chinese_script = ChineseScript::AsTranscribed;
    });
  }
  // The slot is read under the engine lock because a load or a run on another thread can change
  // it. 0 stands for an empty slot.
  uint64_t slot_generation() {
    auto lock = tm().lock_engine();
    return tm().engine_slot() ? tm().engine_slot()->generation : 0;
  }
  // One second at 16 kHz. The buffer must not be empty, since an empty one takes a path that needs
  // no model.
  std::vector<float> audio() { return std::vector<float>(16000, 0.1f); }
};

TEST_F(TranscriptionManagerTest, LoadsRunsAndCleansTheText) {
  // The two Chinese script variants fold into a single "zh" in the model's language list, which
  // the check on supported_languages below relies on.
  pipeline->write_model("tiny", {"zh-Hans", "zh-Hant", "en"});
  set([](AppSettings& s) { s.vocrin_accelerator = VocrinAcceleratorSetting::Cpu; });
  // Exercises two clean-up steps at once: "Um," goes as a filler and the three "hello" collapse
  // into one, which leaves "Hello world."
  script().run_text = "Um, hello hello hello world.";
  ASSERT_TRUE(tm().load_model("tiny").ok());
  EXPECT_EQ(script().backend_request_seen, VOCRIN_BACKEND_CPU);
  EXPECT_EQ(tm().get_current_model(), "tiny");
  // The name is still null when loading starts and is filled in once the load has completed. The
  // order of the two events is part of the check.
  EXPECT_EQ(pipeline->payloads("model-state-changed"),
            (std::vector<json>{{{"event_type", "loading_started"}, {"model_id", "tiny"}, {"model_name", nullptr},
                                {"error", nullptr}},
                               {{"event_type", "loading_completed"}, {"model_id", "tiny"},
                                {"model_name", "Name of tiny"}, {"error", nullptr}}}));
  auto info = pipeline->models->get_model_info("tiny");
  EXPECT_EQ(info->supported_languages, (std::vector<std::string>{"zh", "en"}));
  EXPECT_TRUE(info->supports_language_selection);

  set([](AppSettings& s) { s.selected_language = "en-GB"; });
  auto text = tm().transcribe(audio());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "Hello world.");
  EXPECT_EQ(script().run_language, "en");  // en-GB resolved onto the model's list
  EXPECT_TRUE(tm().model_load_status().is_loaded);  // the engine went back into the slot

  // An empty buffer needs no model; with "immediately" it still unloads.
  set([](AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Immediately; });
  EXPECT_EQ(tm().transcribe({}).value(), "");
  EXPECT_FALSE(tm().model_load_status().is_loaded);
  EXPECT_EQ(pipeline->state_types().back(), "unloaded");
  // With audio in the buffer a model is required, and transcribe reports the empty slot instead of
  // loading one itself.
  EXPECT_EQ(tm().transcribe(audio()).error(), "Model is not loaded for transcription.");
}

// A result may be logged as having arrived, but never with its words, whether debug output is on
// or off.
TEST_F(TranscriptionManagerTest, TheResultNeverReachesTheLog) {
  pipeline->write_model("tiny", {"en"});
  script().run_text = "Meet Karla at the Blue Door.";
  ASSERT_TRUE(tm().load_model("tiny").ok());
  // The flag is global to the process, so its value is kept and put back for the tests that run
  // afterwards.
  const bool before = WEBVIEW_LOGGING.load();
  for (bool debug : {false, true}) {
    WEBVIEW_LOGGING = debug;
    // A fresh capture for each pass keeps the lines of the first from satisfying the check in the
    // second.
    test::LogCapture log;
    ASSERT_TRUE(tm().transcribe(audio()).ok());
    const std::string lines = log.all();
    // This line must be present, otherwise the missing name below would prove nothing: an empty
    // log has no "Karla" either.
    EXPECT_NE(lines.find("Transcription result: [REDACTED]"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Karla"), std::string::npos) << "debug " << debug << ": " << lines;
  }
  WEBVIEW_LOGGING = before;
}

TEST_F(TranscriptionManagerTest, FailedLoads) {
  pipeline->write_model("tiny");
  ModelInfo absent = pipeline->write_model("absent");
  // write_model returns a copy of the model's entry, so a change takes effect only once the copy
  // is handed back with add.
  absent.is_downloaded = false;
  pipeline->add(absent);
  ModelInfo onnx = pipeline->write_model("para");
  onnx.engine_type = EngineType::Parakeet;
  pipeline->add(onnx);
  pipeline->write_model("partial");
  // A ".partial" file beside the model marks an unfinished download, and the load is refused
  // because of it.
  std::ofstream(pipeline->models_dir() / "partial.gguf.partial") << "x";
  ModelInfo folder = pipeline->write_model("folder");
  folder.is_directory = true;
  pipeline->add(folder);
  auto tivok = std::make_shared<TivokManager>(settings_dir.path);
  app.manage(tivok);

  // A working engine has to be in the slot first, so that the checks below can tell failures that
  // keep it from those that remove it.
  ASSERT_TRUE(tm().load_model("tiny").ok());
  pipeline->clear_events();
  EXPECT_EQ(tm().load_model("nope").error(), "Model not found: nope");
  EXPECT_EQ(pipeline->payloads("model-state-changed").back(),
            (json{{"event_type", "loading_failed"}, {"model_id", "nope"}, {"model_name", nullptr},
                  {"error", "Model not found: nope"}}));
  // An unknown id sends nothing through the TivokManager, while the known but absent model right
  // after it sends exactly one message.
  EXPECT_TRUE(tivok->sent().empty());
  EXPECT_EQ(tm().load_model("absent").error(), "Model not downloaded");
  EXPECT_EQ(tm().get_current_model(), "tiny");  // failures before the build keep the engine
  EXPECT_EQ(tivok->sent().size(), 1u);
  EXPECT_EQ(tm().load_model("partial").error(), "Model file is incomplete: partial");
  EXPECT_EQ(tm().load_model("folder").error(), "Complete model directory not found: folder");
  // The failed load also corrects the model list: a folder that is not there no longer counts as
  // downloaded.
  EXPECT_FALSE(pipeline->models->get_model_info("folder")->is_downloaded);
  EXPECT_EQ(tm().get_current_model(), "tiny");

  // A failing build empties the slot although a model was loaded.
  EXPECT_EQ(tm().load_model("para").error(), "Failed to load parakeet model para: inference error: File at `" +
                                                 (pipeline->models_dir() / "para.gguf" / "encoder-model.onnx").string() +
                                                 "` does not exist");
  EXPECT_FALSE(tm().get_current_model());
  EXPECT_FALSE(tm().model_load_status().is_loaded);
  script().load_status = VOCRIN_STATUS_OUT_OF_MEMORY;
  auto failed = tm().load_model("tiny");
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 tests for a prefix. What follows is the library's own wording and is
  // left open.
  EXPECT_EQ(failed.error().rfind("Failed to load granite_speech_nar model tiny: ", 0), 0u) << failed.error();
  EXPECT_EQ(pipeline->payloads("model-state-changed").back()["model_name"], "Name of tiny");
}

// Loads run in the background, so each one is followed by wait_for_load before a counter or flag
// is read. The counter includes failed attempts, which is why it stands at 1 after the first.
TEST_F(TranscriptionManagerTest, AFailedBackgroundLoadClearsTheLoadingFlag) {
  pipeline->write_model("tiny");
  script().load_status = VOCRIN_STATUS_GGUF_LOAD_ERROR;
  tm().initiate_model_load();
  tm().wait_for_load();
  EXPECT_FALSE(tm().is_loading_now());
  EXPECT_EQ(script().loads, 1);
  EXPECT_EQ(pipeline->state_types().back(), "loading_failed");

  // The next dictation tries again, and once loaded nothing more is started.
  script().load_status = VOCRIN_STATUS_OK;
  tm().initiate_model_load();
  tm().wait_for_load();
  EXPECT_EQ(script().loads, 2);
  EXPECT_TRUE(tm().model_load_status().is_loaded);
  tm().initiate_model_load();
  tm().wait_for_load();
  EXPECT_EQ(script().loads, 2);
  // A requested reload overrides the rule that a loaded model is left alone. The flag is cleared
  // once served, otherwise every later dictation would load again.
  tm().reload_requested = true;
  tm().initiate_model_load();
  tm().wait_for_load();
  EXPECT_EQ(script().loads, 3);
  EXPECT_FALSE(tm().reload_requested);
}

// A run takes the engine out of the slot and hands it back at the end. The generation tells
// whether the slot was loaded anew or emptied in between, in which case the returning engine is
// destroyed instead of replacing the newer state.
TEST_F(TranscriptionManagerTest, AnEngineHandedBackAfterANewerLoadIsDropped) {
  pipeline->write_model("tiny");
  ASSERT_TRUE(tm().load_model("tiny").ok());
  const uint64_t first = slot_generation();
  // While the run has the engine out of the slot, the same model is loaded again.
  script().run_hook = [this] { ASSERT_TRUE(tm().load_model("tiny").ok()); };
  // Taken as a base because earlier sessions may already have been counted. The first run adds one
  // destroyed engine, the second another.
  const int destroyed = script().sessions_destroyed;
  auto text = tm().transcribe(audio());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "hello world");
  EXPECT_GT(slot_generation(), first);
  EXPECT_EQ(script().sessions_destroyed, destroyed + 1);

  // Unloaded during the run: the text still comes back and the engine is freed.
  script().run_hook = [this] { tm().unload_model(); };
  EXPECT_EQ(tm().transcribe(audio()).value(), "hello world");
  EXPECT_FALSE(tm().model_load_status().is_loaded);
  EXPECT_EQ(script().sessions_destroyed, destroyed + 2);
}

TEST_F(TranscriptionManagerTest, CancellingADictationLeavesAFileOrMemoRunAlone) {
  // A file or memo transcription runs while a dictation is cancelled (or its microphone fails to
  // start): the cancel drops pending dictation work only, and the other run gives its text.
  pipeline->write_model("tiny");
  ASSERT_TRUE(tm().load_model("tiny").ok());
  // "started" reports that the run has reached the library, and "go_on" holds it there until the
  // cancel has been made. Without them the run could finish before the cancel and the test would
  // show nothing.
  std::promise<void> started, go_on;
  script().run_hook = [&] {
    started.set_value();
    go_on.get_future().wait();
  };
  // The async policy guarantees a thread of its own. A deferred task would start only at get(),
  // and the wait below would never end.
  auto running = std::async(std::launch::async, [&] { return tm().transcribe(audio()); });
  started.get_future().wait();

  cancel_current_operation(app, false);
  go_on.set_value();
  auto result = running.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), "hello world");
  EXPECT_TRUE(tm().model_load_status().is_loaded);

  // The dictation's own run is what the cancel stops.
  std::promise<void> dictating;
  script().run_hook = [&] { dictating.set_value(); };
  // The dictation now ends only when it is aborted, so a cancel that missed it would hang the test
  // instead of passing by luck.
  script().run_until_aborted = true;
  auto dictation = std::async(std::launch::async,
                              [&] { return tm().transcribe(audio(), TranscriptionManager::RunKind::Dictation); });
  dictating.get_future().wait();
  cancel_current_operation(app, false);
  auto stopped = dictation.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), kTranscriptionCancelled);
  // Both settings must be undone before the last run: it would otherwise wait for an abort that
  // never comes, and a second set_value on the same promise throws.
  script().run_until_aborted = false;
  script().run_hook = nullptr;
  EXPECT_TRUE(tm().transcribe(audio(), TranscriptionManager::RunKind::Dictation).ok()) << "the cancel was that run's";
}

// Unlike cancelling a dictation, this also stops a run that was not started as one: transcribe is
// called here without a run kind.
TEST_F(TranscriptionManagerTest, CancelTranscriptionStopsARunningTranscription) {
  // What quitting uses: the run ends at the library's next check.
  pipeline->write_model("tiny");
  ASSERT_TRUE(tm().load_model("tiny").ok());
  std::promise<void> started;
  script().run_hook = [&] { started.set_value(); };
  script().run_until_aborted = true;  // a run that only ends when the library is asked to stop
  auto running = std::async(std::launch::async, [&] { return tm().transcribe(audio()); });
  started.get_future().wait();

  tm().cancel_transcription();
  auto result = running.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kTranscriptionCancelled);
  EXPECT_TRUE(tm().model_load_status().is_loaded) << "the engine went back into the slot";

  // The cancel belonged to that run only.
  script().run_hook = nullptr;
  script().run_until_aborted = false;
  auto next = tm().transcribe(audio());
  ASSERT_TRUE(next.ok()) << next.error();
}

TEST_F(TranscriptionManagerTest, IdleUnloadAndCommands) {
  pipeline->write_model("tiny");
  register_transcription_commands(app);
  auto call = [&](const std::string& name, json args = json::object()) {
    return app.commands().call(app, name, std::move(args));
  };
  EXPECT_EQ(call("get_model_load_status").value(), (json{{"is_loaded", false}, {"current_model", nullptr}}));
  ASSERT_TRUE(tm().load_model("tiny").ok());
  EXPECT_EQ(call("get_model_load_status").value(), (json{{"is_loaded", true}, {"current_model", "tiny"}}));

  ASSERT_TRUE(call("set_model_unload_timeout", {{"timeout", "sec15"}}).ok);
  // An unknown value is refused, and the setting read back next is still the earlier "sec15".
  EXPECT_FALSE(call("set_model_unload_timeout", {{"timeout", "sec16"}}).ok);
  EXPECT_EQ(load_settings(app).model_unload_timeout, ModelUnloadTimeout::Sec15);
  // 13 s idle, 2 s short of the limit, which leaves room for a slow machine between this line and
  // the check. The second value lies 1 ms past the limit and unloads.
  tm().last_activity = now_epoch_ms() - 15000 + 2000;
  EXPECT_FALSE(tm().idle_check());
  tm().last_activity = now_epoch_ms() - 15001;
  EXPECT_TRUE(tm().idle_check());
  EXPECT_FALSE(tm().get_current_model());

  ASSERT_TRUE(tm().load_model("tiny").ok());
  set([](AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Never; });
  // Idle since the start of the epoch, longer than any timeout, yet "Never" keeps the model
  // loaded.
  tm().last_activity = 0;
  EXPECT_FALSE(tm().idle_check());

  pipeline->clear_events();
  EXPECT_TRUE(call("unload_model_manually").ok);
  // Unloading with an empty slot succeeds as well and sends its event again.
  EXPECT_TRUE(call("unload_model_manually").ok);
  EXPECT_EQ(pipeline->state_types(), (std::vector<std::string>{"unloaded", "unloaded"}));
  auto acc = call("get_available_accelerators").value();
  EXPECT_EQ(acc["vocrin"], (json{"auto", "cpu", "gpu"}));
  EXPECT_EQ(acc["ort"], (json{"cpu"}));
}

}  // namespace
}  // namespace tivok
