// Voice memos through the memo commands, the real recording manager and a fake microphone: the
// whole round, the refusals, cancel and status repair, the watchdog, failures with the safety copy
// and retry, speaker labels and the tray's items.
#include <gtest/gtest.h>

#include "audio/test_support.h"
#include <fstream>
#include <future>
#include <regex>

#include "actions.h"
#include "audio_toolkit/audio/utils.h"
#include "memo_fixture.h"
#include "tivok/files/diarize.h"
#include "file_transcription/tiny_speaker_models.h"
#include "tivok/recovery.h"
#include "tray/tray.h"
#include "tray/tray_menu.h"
#include "tray/tray_i18n.h"
#include "shell/tray_menu_handler.h"

namespace tivok::testing {
namespace {

using vocrin_test::script;

// Two remarks with pauses after them: the live transcriber cuts at 4.6 s and 9.2 s.
std::vector<float> two_remarks() { return join({tone(3.0, 0.3), tone(2.0, 0.0), tone(3.0, 0.3), tone(2.0, 0.0)}); }

class MemoRecording : public MemoFixture {
 protected:
  json live_texts(uint32_t from = 0) { return call("memo_text", {{"from", from}}).value(); }
  // Records until the microphone has played all of `two_remarks` and `live` pieces are in.
  void record_two_remarks(const json& args = json::object(), size_t live = 2) {
    ASSERT_EQ(call("start_memo", args).text, "null");
    ASSERT_TRUE(eventually([&] { return host->source_done(mic) && live_texts().size() == live; })) << status().dump();
  }
  std::vector<std::string> menu_ids() {
    std::vector<std::string> ids;
    const TrayView view = compute_tray_view(app, tray_icon_state(app));
    for (const auto& item : build_tray_menu(view, tray_label("en"), false).menu) ids.push_back(item.id);
    return ids;
  }
  static bool has(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

TEST_F(MemoRecording, StartRecordStopAndCollect) {
  microphone(two_remarks());
  int run = 0;
  script().run_hook = [&] { script().run_text = "remark " + std::to_string(++run); };
  const json idle = status();
  EXPECT_EQ(idle, json::parse(R"({"phase":"idle","secs":0,"limit_secs":10800,"hit_limit":false,"live_count":0,
                                  "error":null})"));
  record_two_remarks();
  EXPECT_EQ(status()["phase"], "recording");
  EXPECT_FALSE(std::filesystem::exists(recovery::inflight_path(journal_dir())))
      << "a memo is no dictation to recover; its safety copy is made at the stop";
  EXPECT_EQ(status()["live_count"], 2);
  EXPECT_TRUE(files::TRANSCRIBE_BUSY().load());
  EXPECT_EQ(tray_icon_state(app), TrayIconState::Recording);
  EXPECT_EQ(live_texts(), json::parse(R"(["remark 1","remark 2"])"));
  EXPECT_EQ(live_texts(1), json::parse(R"(["remark 2"])"));
  EXPECT_EQ(live_texts(5), json::array());
  // The member order of the status is the interface's.
  EXPECT_EQ(call("memo_status").text.rfind(R"({"phase":"recording","secs":)", 0), 0u) << call("memo_status").text;

  EXPECT_EQ(call("stop_memo").text, "null");
  EXPECT_EQ(call("stop_memo").text, "null") << "a second stop does nothing";
  ASSERT_TRUE(finishes_as(MemoPhase::Done)) << status().dump();
  EXPECT_EQ(tray_icon_state(app), TrayIconState::Idle);
  EXPECT_FALSE(files::TRANSCRIBE_BUSY().load());
  EXPECT_EQ(memo_files(), 0u) << "the safety copy goes once the transcript is made";
  EXPECT_TRUE(pipeline->payloads("file-transcribe-progress").empty()) << "the live pieces are reused";

  const json result = call("take_memo_result").value();
  ASSERT_GE(result.size(), 2u) << result.dump();
  // The first cut comes with the first block at or after 4.6 s; the pieces follow without gaps.
  EXPECT_EQ(result[0]["start_secs"], 0.0);
  EXPECT_NEAR(result[0]["end_secs"].get<double>(), 4.6, 0.05);
  EXPECT_EQ(result[0]["text"], "remark 1");
  EXPECT_TRUE(result[0]["speaker"].is_null());
  EXPECT_EQ(result[1]["start_secs"], result[0]["end_secs"]);
  EXPECT_EQ(result[1]["text"], "remark 2");
  EXPECT_EQ(script().runs, static_cast<int>(result.size())) << "nothing was transcribed twice";
  EXPECT_EQ(status()["phase"], "idle");
  EXPECT_EQ(call("take_memo_result").text, "[]") << "a transcript is handed over once";
}

TEST_F(MemoRecording, RefusalsLeaveTheMemoAndTheBusyFlagAsTheyWere) {
  microphone(two_remarks());
  // Speakers asked for while the speaker models are missing; 0 speakers does not look for them.
  app.manage(std::make_shared<files::Diarizer>(files::Diarizer{nullptr, [](fw::App&) { return false; }}));
  EXPECT_EQ(call("start_memo", {{"speakers", 2}}).text, R"("no-speaker-models")");
  EXPECT_FALSE(files::TRANSCRIBE_BUSY().load());
  EXPECT_EQ(call("start_memo", {{"speakers", 0}}).text, "null");
  EXPECT_EQ(call("start_memo").text, R"("busy-dictating")") << "a memo records already";
  EXPECT_EQ(call("cancel_memo").text, "null");

  // A dictation holds the microphone.
  ASSERT_TRUE(audio->try_start_recording("transcribe", VadMode::Off).ok());
  EXPECT_EQ(call("start_memo").text, R"("busy-dictating")");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(recovery::inflight_path(journal_dir())); }))
      << "a dictation is journalled";
  audio->cancel_recording();

  // A file transcription holds the busy flag: the refusal leaves it set.
  files::TRANSCRIBE_BUSY().store(true);
  EXPECT_EQ(call("start_memo").text, R"("busy")");
  EXPECT_TRUE(files::TRANSCRIBE_BUSY().load());
  files::TRANSCRIBE_BUSY().store(false);

  // No model loaded or loading, and the selected one is not on disk.
  pipeline->transcription->wait_for_load();
  pipeline->transcription->unload_model();
  settings([](AppSettings& s) { s.selected_model = "absent"; });
  EXPECT_EQ(call("start_memo").text, R"("no-model")");
  EXPECT_FALSE(files::TRANSCRIBE_BUSY().load());
  settings([](AppSettings& s) { s.selected_model = "tiny"; });

  // The microphone cannot be opened: denied, or failed otherwise. The memo stays idle.
  const uint64_t before = start_count();
  for (const auto& [error, refusal] : std::vector<std::pair<std::string, std::string>>{
           {"Permission denied by the system", R"("mic-denied")"}, {"device is gone", R"("mic-failed")"}}) {
    audio->stop_microphone_stream();
    host->set_default_input(host->add_device(platform::audio::FakeDevice{.name = "Broken", .build_error = error}));
    EXPECT_EQ(call("start_memo").text, refusal) << error;
    EXPECT_FALSE(files::TRANSCRIBE_BUSY().load());
    EXPECT_FALSE(memo::LIVE_SINK_ACTIVE().load());
    EXPECT_EQ(status()["phase"], "idle");
  }
  EXPECT_EQ(start_count(), before + 2) << "a start that got to the microphone counts";
}

TEST_F(MemoRecording, CancelAndAStopBehindTheMemosBackReturnToIdle) {
  microphone(two_remarks());
  EXPECT_EQ(call("stop_memo").text, "null");
  EXPECT_EQ(call("cancel_memo").text, "null");
  EXPECT_EQ(status()["phase"], "idle") << "stop and cancel without a memo change nothing";

  record_two_remarks();
  EXPECT_EQ(call("cancel_memo").text, "null");
  EXPECT_EQ(status(), json::parse(R"({"phase":"idle","secs":0,"limit_secs":10800,"hit_limit":false,"live_count":0,
                                      "error":null})"));
  EXPECT_FALSE(files::TRANSCRIBE_BUSY().load());
  EXPECT_FALSE(audio->recording_active.load());
  EXPECT_FALSE(memo::LIVE_SINK_ACTIVE().load());
  EXPECT_EQ(tray_icon_state(app), TrayIconState::Idle);
  EXPECT_EQ(memo_files(), 0u);

  // The cancel shortcut ends the recording; the next status repairs the memo.
  host->set_source(mic, two_remarks());
  ASSERT_EQ(call("start_memo").text, "null");
  audio->cancel_recording();
  EXPECT_EQ(status()["phase"], "idle");
  EXPECT_FALSE(files::TRANSCRIBE_BUSY().load());
  EXPECT_FALSE(memo::LIVE_SINK_ACTIVE().load());
  EXPECT_EQ(call("take_memo_result").text, "[]");
}

TEST_F(MemoRecording, TheWatchdogStopsAtTheLimit) {
  microphone(two_remarks());
  ASSERT_EQ(call("start_memo").text, "null");
  const uint64_t count = start_count();
  // A watchdog of an older start ends at its first tick without touching this memo.
  memo::watchdog(app, count - 1, 0);
  EXPECT_EQ(status()["phase"], "recording");

  ASSERT_TRUE(eventually([&] { return host->source_done(mic); }));
  memo::watchdog(app, count, 2);  // returns once it stopped the memo
  EXPECT_NE(phase(), MemoPhase::Recording);
  ASSERT_TRUE(finishes_as(MemoPhase::Done)) << status().dump();
  json s = status();
  EXPECT_TRUE(s["hit_limit"].get<bool>());
  EXPECT_GE(s["secs"].get<int>(), 2);
  EXPECT_FALSE(call("take_memo_result").value().empty());
  EXPECT_FALSE(status()["hit_limit"].get<bool>()) << "collecting clears the flag";
}

TEST_F(MemoRecording, AFailedMemoKeepsItsSafetyCopyForRetry) {
  microphone(two_remarks());
  LogCapture log;
  // Every transcription fails: the live pieces, then the whole recording after the stop.
  script().run_status = VOCRIN_STATUS_BACKEND_ERROR;
  ASSERT_EQ(call("start_memo").text, "null");
  ASSERT_TRUE(eventually([&] { return host->source_done(mic) && log.count("Live memo piece failed: failed") == 2; }));
  EXPECT_EQ(call("stop_memo").text, "null");
  ASSERT_TRUE(finishes_as(MemoPhase::Failed));
  const json failed = status();
  EXPECT_EQ(failed["error"].get<std::string>().rfind("failed ", 0), 0u) << failed.dump();
  EXPECT_FALSE(pipeline->payloads("file-transcribe-progress").empty()) << "the whole recording was tried again";
  EXPECT_FALSE(files::TRANSCRIBE_BUSY().load());

  // The safety copy: memos/memo-YYYYmmdd-HHMMSS.wav, 16 kHz mono 16-bit, the whole recording.
  const auto copy = kept_audio();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->parent_path(), memos_dir());
  EXPECT_TRUE(std::regex_match(copy->filename().string(), std::regex(R"(memo-\d{8}-\d{6}\.wav)")))
      << copy->filename();
  auto samples = read_wav_file(copy->string());
  ASSERT_TRUE(samples.ok()) << samples.error();
  EXPECT_GE(samples->size(), two_remarks().size());
  std::string head(4, '\0');
  std::ifstream(*copy, std::ios::binary).read(head.data(), 4);
  EXPECT_EQ(head, "RIFF");

  // Retry: the whole memo again from the copy, which goes once it succeeds. While it runs, it
  // cannot be cancelled and a new memo is refused.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  script().run_status = VOCRIN_STATUS_OK;
  script().run_hook = [&] {
    entered = true;
    released.wait();
  };
  EXPECT_EQ(call("retry_memo").text, "null");
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  EXPECT_EQ(call("cancel_memo").text, "null");
  EXPECT_EQ(status()["phase"], "transcribing");
  EXPECT_EQ(call("start_memo").text, R"("busy")");
  EXPECT_EQ(call("retry_memo").text, R"("nothing-to-retry")");
  release.set_value();
  ASSERT_TRUE(finishes_as(MemoPhase::Done)) << status().dump();
  EXPECT_FALSE(std::filesystem::exists(*copy));
  EXPECT_FALSE(call("take_memo_result").value().empty());
  EXPECT_EQ(call("retry_memo").text, R"("nothing-to-retry")");
}

TEST_F(MemoRecording, ARetryWhoseCopyVanishedFailsWithTheReadError) {
  microphone(two_remarks());
  script().run_status = VOCRIN_STATUS_BACKEND_ERROR;
  record_two_remarks(json::object(), 0);
  call("stop_memo");
  ASSERT_TRUE(finishes_as(MemoPhase::Failed));
  const auto copy = kept_audio();
  ASSERT_TRUE(copy.has_value());
  std::filesystem::remove(*copy);
  const auto answer = call("retry_memo");
  ASSERT_FALSE(answer.ok);
  const std::string error = answer.value().get<std::string>();
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(status()["phase"], "failed");
  EXPECT_EQ(status()["error"], error);
  EXPECT_EQ(kept_audio(), copy) << "the path is kept";
  EXPECT_FALSE(files::TRANSCRIBE_BUSY().load());

  // Dismiss forgets it; a new memo would have deleted it too.
  EXPECT_EQ(call("dismiss_memo").text, "null");
  EXPECT_EQ(status()["phase"], "idle");
  EXPECT_EQ(status()["error"], nullptr);
  EXPECT_FALSE(kept_audio().has_value());
  EXPECT_EQ(call("retry_memo").text, R"("nothing-to-retry")");
}

TEST_F(MemoRecording, AStopWithoutSamplesFailsAsEmptyWithoutACopy) {
  microphone(two_remarks());
  ASSERT_EQ(call("start_memo").text, "null");
  // A cancel during the stop's extra buffer makes the recorder hand back nothing.
  settings([](AppSettings& s) { s.extra_recording_buffer_ms = 60000; });
  std::thread stopper([&] { call("stop_memo"); });
  ASSERT_TRUE(eventually([&] { return audio->recording_state().kind == RecordingState::Kind::Stopping; }));
  audio->cancel_generation.fetch_add(1);
  stopper.join();
  EXPECT_EQ(status()["phase"], "failed");
  EXPECT_EQ(status()["error"], "empty");
  EXPECT_FALSE(kept_audio().has_value());
  EXPECT_EQ(memo_files(), 0u);
  EXPECT_EQ(call("retry_memo").text, R"("nothing-to-retry")");
}

TEST_F(MemoRecording, SpeakersLabelTheSegmentsOrFailTheMemoKeepingItsCopy) {
  microphone(two_remarks());
  auto turns = std::make_shared<fw::Result<std::vector<files::SpeakerTurn>>>(
      std::vector<files::SpeakerTurn>{{0, 0.0f, 4.0f}, {1, 4.0f, 60.0f}});
  std::atomic<uint32_t> asked{0};
  app.manage(std::make_shared<files::Diarizer>(files::Diarizer{
      [&, turns](fw::App&, const std::vector<float>&, uint32_t k) {
        asked = k;
        return *turns;
      },
      [](fw::App&) { return true; }}));
  record_two_remarks({{"speakers", 2}});
  call("stop_memo");
  ASSERT_TRUE(finishes_as(MemoPhase::Done));
  EXPECT_EQ(asked.load(), 2u);
  json result = call("take_memo_result").value();
  ASSERT_GE(result.size(), 2u);
  EXPECT_EQ(result[0]["speaker"], 0);
  EXPECT_EQ(result[1]["speaker"], 1);
  EXPECT_EQ(memo_files(), 0u);

  // The labels fail: the memo fails without a transcript and the safety copy stays for a retry,
  // also when the models went missing since the start.
  for (const char* error : {"failed segmentation failed broken", "no-speaker-models"}) {
    *turns = fw::err(error);
    host->set_source(mic, two_remarks());
    record_two_remarks({{"speakers", 2}});
    call("stop_memo");
    ASSERT_TRUE(finishes_as(MemoPhase::Failed)) << error;
    EXPECT_EQ(status()["error"], error);
    EXPECT_EQ(call("take_memo_result").text, "[]") << error;
    EXPECT_EQ(memo_files(), 1u) << error;
  }
  // With the labels back, the retry labels the recording transcribed anew, whose pieces lie mostly
  // in the second turn, and the copy goes.
  *turns = std::vector<files::SpeakerTurn>{{0, 0.0f, 1.0f}, {1, 1.0f, 60.0f}};
  EXPECT_EQ(call("retry_memo").text, "null");
  ASSERT_TRUE(finishes_as(MemoPhase::Done));
  result = call("take_memo_result").value();
  ASSERT_GE(result.size(), 1u);
  for (const auto& s : result) EXPECT_EQ(s["speaker"], 1) << result.dump();
  EXPECT_EQ(memo_files(), 0u);
}

TEST_F(MemoRecording, TheSpeakerModelsLabelTwoVoices) {
  // Two remarks in the voices of the tiny speaker models, which lie in the data folder.
  std::vector<float> voices(10 * 16000, 0.0f);
  test::speak(voices, 0, 3, test::kVoiceA);
  test::speak(voices, 5, 8, test::kVoiceB);
  const auto models = dir.path / "xdg" / "app.tivok.derizur" / "diarization";
  std::filesystem::create_directories(models);
  test::write_segmentation_model(models / "segmentation.onnx");
  test::write_embedding_model(models / "embedding.onnx");
  microphone(voices);
  record_two_remarks({{"speakers", 2}});
  call("stop_memo");
  ASSERT_TRUE(finishes_as(MemoPhase::Done)) << status().dump();
  const json result = call("take_memo_result").value();
  ASSERT_EQ(result.size(), 2u) << result.dump();
  EXPECT_EQ(result[0]["speaker"], 0) << result.dump();
  EXPECT_EQ(result[1]["speaker"], 1) << result.dump();
  EXPECT_EQ(memo_files(), 0u);
}

TEST_F(MemoRecording, TheTrayItemsToggleTheMemoAndOpenTheFilesSection) {
  microphone(two_remarks());
  std::vector<std::pair<std::string, json>> seen;
  std::mutex mu;
  app.events().subscribe_window("main", [&](const std::string& name, const json& payload) {
    std::lock_guard lock(mu);
    if (name == "open-section") seen.emplace_back(name, payload);
  });
  EXPECT_TRUE(has(menu_ids(), "memo_start"));
  handle_tray_menu_item(app, "memo_start");
  EXPECT_EQ(phase(), MemoPhase::Recording);
  EXPECT_TRUE(has(menu_ids(), "memo_stop"));
  EXPECT_FALSE(has(menu_ids(), "memo_start"));
  ASSERT_TRUE(eventually([&] { return host->source_done(mic) && live_texts().size() == 2; }));
  handle_tray_menu_item(app, "memo_stop");
  EXPECT_NE(phase(), MemoPhase::Recording);
  EXPECT_TRUE(has(menu_ids(), "memo_start")) << "a transcribing memo offers a new start";
  ASSERT_TRUE(finishes_as(MemoPhase::Done));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second, "files");
    EXPECT_EQ(seen[1].second, "files");
  }

  // The memo shortcut's action is the same toggle; a refused start is logged.
  LogCapture log;
  settings([](AppSettings& s) { s.selected_model = "absent"; });
  (void)call("take_memo_result");
  pipeline->transcription->unload_model();
  ACTION_MAP().find("memo")->start(app, "memo", "ctrl+m");
  EXPECT_TRUE(log.contains("Voice memo did not start: no-model"));
  EXPECT_EQ(phase(), MemoPhase::Idle);
}

}  // namespace
}  // namespace tivok::testing
