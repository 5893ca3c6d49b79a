// Whole dictations through the coordinator, the recorder, the test family's model, the history
// and the paste engine: what is stored, pasted and heard by the overlay, and what a cancel, a
// failed run, a failed paste, a refused recorder and the output mute do to it.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <regex>
#include <set>

#include "app/dictation_fixture.h"
#include "audio_toolkit/audio/utils.h"
#include "dictation/transcription_task.h"
#include "fw/services.h"
#include "managers/history/sqlite_db.h"
#include "paste_tx/reliable_paste.h"
#include "notify/translate.h"
#include "support/notification_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tivok/recovery.h"

namespace tivok {
namespace {

using namespace std::chrono_literals;

// Drives whole dictations by shortcut and judges them by the events, log lines, typed text and
// files they leave behind. Work goes on in dictation threads and in jobs for the main thread, so
// the tests wait for an event by name and count, let the threads end where a later state matters,
// and call drain_main() before they look at what was typed. Events pile up over a test, which is
// why counts are cumulative and index_of() takes a starting point. The model is steered through
// vocrin_test::script(), and failures of the paste or the devices through the fakes `synth` and
// `host`.
class DictationTask : public testing::DictationFixture {
 protected:
  // Calls the AudioFixture step by name and leaves the start to begin() or start(), so that a test
  // can choose its settings and sound first.
  void SetUp() override { AudioFixture::SetUp(); }
  void begin(const std::function<void(AppSettings&)>& more = [](AppSettings&) {}) { start_with_tiny_model(more); }
  // Index of the first `name` event at or after `from`, or npos.
  size_t index_of(const std::string& name, size_t from = 0) {
    // A copy of the names as they are now; events that arrive during the search are not seen.
    auto all = names();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i] == name) return i;
    // npos is the largest size_t, so a missing event compares as later than every real one. A
    // missing event on the left of EXPECT_LT fails the check, but one on the right would pass it.
    return std::string::npos;
  }
};

TEST_F(DictationTask, EachBindingStoresSavesAndPastesItsText) {
  begin();
  frontmost->set(platform::FrontmostApp{"XTerm", "xterm", 4242});
  struct Case {
    const char* binding;
    bool post_process;
  };
  const Case cases[] = {{"transcribe", false}, {"transcribe_with_post_process", true}, {"paste_raw", false}};
  // Counts the dictations so far. Events of earlier rounds stay in the log, so round 2 has to wait
  // for the second history update, not for the first.
  size_t round = 0;
  std::set<std::string> files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding);
    ++round;
    // Searches for this round's events start here; from 0 they would find those of the first
    // dictation again.
    const size_t first_event = names().size();
    dictate(c.binding, 300ms);
    ASSERT_TRUE(wait_event("history-update-payload", round));
    // The tray icon and the in-flight file checked below can still change while a dictation thread
    // runs, and the text is typed by a main-thread job, so both are let finish first.
    ASSERT_TRUE(wait_for_dictation_threads(120s));
    drain_main();
    ASSERT_EQ(typed().size(), round);
    EXPECT_EQ(typed().back(), "Hello world.");

    // The overlay heard the dictation in order; the entry is stored once the text is pasted.
    const size_t shown = index_of("show-overlay", first_event);
    const size_t ready = index_of("recording-ready", first_event);
    const size_t hidden = index_of("hide-overlay", first_event);
    const size_t stored = index_of("history-update-payload", first_event);
    // Stops here if the overlay was never shown. The order checks catch a missing ready or hide
    // event by themselves, as npos is then on the left of one of them, and the stored event was
    // already waited for.
    ASSERT_NE(shown, std::string::npos);
    EXPECT_LT(shown, ready);
    EXPECT_LT(ready, hidden);
    EXPECT_LT(hidden, stored);
    std::vector<std::string> states;
    for (const auto& p : payloads("show-overlay")) states.push_back(p.get<std::string>());
    // The payloads of all rounds are in one list, so only the newest are compared. After the
    // second round there are 2 + 3 = 5 of them, and the last 3 belong to the post-processed
    // dictation.
    const std::vector<std::string> tail(states.end() - (c.post_process ? 3 : 2), states.end());
    EXPECT_EQ(tail, c.post_process ? std::vector<std::string>({"recording", "transcribing", "processing"})
                                   : std::vector<std::string>({"recording", "transcribing"}));

    // The entry points to a complete WAV file of the recording.
    const auto entry = payloads("history-update-payload").back()["entry"];
    EXPECT_EQ(entry["transcription_text"], "Hello world.");
    EXPECT_EQ(entry["post_process_requested"], c.post_process);
    const std::string file = entry["file_name"];
    // Ten digits, then an optional number: both kelvo-1234567890.wav and kelvo-1234567890-1.wav
    // match.
    EXPECT_TRUE(std::regex_match(file, std::regex(R"(kelvo-\d{10}(-\d+)?\.wav)"))) << file;
    // insert() gives false in `second` when the name is already in the set, that is when two
    // rounds share a file.
    EXPECT_TRUE(files.insert(file).second) << "a later dictation took the file of an earlier one: " << file;
    auto bytes = read_file_bytes((history->recordings_dir() / file).string());
    ASSERT_TRUE(bytes.ok());
    auto info = parse_wav(*bytes);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->sample_rate, 16000u);
    EXPECT_EQ(info->channels, 1);
    EXPECT_EQ(info->bits_per_sample, 16);
    EXPECT_GE(info->data_bytes / 2, 16000u * 3 / 20) << "at least the 300 ms spoken";
    EXPECT_EQ(tray_icon_state(app), TrayIconState::Idle);
    // Once a dictation has ended normally, nothing may be left for the recovery to find.
    EXPECT_FALSE(std::filesystem::exists(recovery::inflight_path(data_dir())));
  }
  EXPECT_EQ(recordings().size(), 3u);
  // The frontmost application is asked for at least once per dictation; more queries are fine.
  EXPECT_GE(frontmost->queries(), 3);
  EXPECT_EQ(count("transcription-error"), 0u);
  EXPECT_EQ(count("paste-error"), 0u);
}

TEST_F(DictationTask, ACancelDuringTheRunKeepsTheWavButStoresAndPastesNothing) {
  begin();
  // Set from the model's run through the hook. A promise takes one value only, so a second run in
  // this test would throw.
  std::promise<void> running;
  // Keeps the run going until it is aborted, so the cancel below cannot come too late.
  vocrin_test::script().run_until_aborted = true;
  vocrin_test::script().run_hook = [&running] { running.set_value(); };
  dictate("transcribe", 300ms);
  // Without this wait the cancel could hit the recording or the loading of the model instead of
  // the run itself.
  ASSERT_EQ(running.get_future().wait_for(120s), std::future_status::ready);
  cancel_current_operation(app, true);
  ASSERT_TRUE(wait_event("hide-overlay", 2));  // the cancel's and the task's
  // The task has left once the pipeline drained; the coordinator takes a new press again.
  ASSERT_TRUE(wait_recording(false));
  // A paste that was queued in spite of the cancel would run here and show up in typed().
  drain_main();
  EXPECT_EQ(count("history-update-payload"), 0u);
  EXPECT_EQ(count("transcription-error"), 0u);
  EXPECT_TRUE(typed().empty());
  EXPECT_EQ(recordings().size(), 1u) << "the WAV file is written all the same";
}

TEST_F(DictationTask, AFailedRunIsReportedAndStoredWithAnEmptyText) {
  begin();
  // The model itself is found and loaded as usual; it is the run that comes back with an error.
  vocrin_test::script().run_status = VOCRIN_STATUS_BACKEND_ERROR;
  dictate("transcribe_with_post_process", 300ms);
  ASSERT_TRUE(wait_event("transcription-error"));
  ASSERT_TRUE(wait_event("history-update-payload"));
  ASSERT_TRUE(wait_event("hide-overlay"));
  EXPECT_FALSE(payloads("transcription-error")[0].get<std::string>().empty());
  const auto entry = payloads("history-update-payload")[0]["entry"];
  // The entry is kept with an empty text, and it still names its WAV file, so the recording is not
  // lost with the failed run.
  EXPECT_EQ(entry["transcription_text"], "");
  EXPECT_EQ(entry["post_process_requested"], true);
  EXPECT_TRUE(std::filesystem::exists(history->recordings_dir() / entry["file_name"].get<std::string>()));
  drain_main();
  EXPECT_TRUE(typed().empty());
  // The task sets the tray right after hiding the overlay.
  for (int i = 0; i < 12000 && tray_icon_state(app) != TrayIconState::Idle; ++i) std::this_thread::sleep_for(10ms);
  // The loop before gives up after 12000 steps of 10 ms, about 120 s; this line is what reports a
  // tray that never became idle.
  EXPECT_EQ(tray_icon_state(app), TrayIconState::Idle);
}

TEST_F(DictationTask, AFailedPasteIsReportedOnceAndTheEntryStays) {
  begin();
  // Typing the text fails from here on, while recording and transcription work as usual.
  synth->fail_text = true;
  dictate("transcribe", 300ms);
  ASSERT_TRUE(wait_event("paste-error"));
  ASSERT_TRUE(wait_event("hide-overlay"));
  ASSERT_TRUE(wait_event("history-update-payload"));
  // Counting makes sense only once the threads are done, as a second report could otherwise still
  // follow.
  ASSERT_TRUE(wait_for_dictation_threads(120s));
  drain_main();
  EXPECT_EQ(count("paste-error"), 1u);
  EXPECT_EQ(count("history-update-payload"), 1u);
  // The event has no details to offer: its payload is null, unlike that of transcription-error,
  // which is a text.
  EXPECT_TRUE(payloads("paste-error")[0].is_null());
  EXPECT_EQ(tray_icon_state(app), TrayIconState::Idle);
}

TEST_F(DictationTask, ACancelBeforeThePasteRunsPastesNothingButStoresTheEntry) {
  begin();
  // The main thread is busy while the task hands over the paste.
  std::promise<void> release;
  // A shared_future can be copied into the closure, which a plain future cannot. If an ASSERT
  // leaves the test early, the destructor of `release` makes the future ready, so the blocked main
  // thread goes on all the same.
  std::shared_future<void> released = release.get_future().share();
  dictate("transcribe", 300ms);
  // Occupies the main thread until `release` is set, so a paste handed over in the meantime stays
  // in the queue.
  app.run_on_main_thread([released] { released.wait(); });
  // The log line proves that the task has got past the transcription and that only the paste is
  // outstanding, which is the moment this test is about.
  ASSERT_TRUE(wait_logged("Paste handed to the main thread"));
  ASSERT_TRUE(wait_recording(false));
  EXPECT_EQ(count("history-update-payload"), 0u) << "stored before the paste ran";
  // Has to come before the release: the queued paste must find the cancel already made when its
  // turn comes.
  cancel_current_operation(app, true);
  release.set_value();
  ASSERT_TRUE(wait_event("hide-overlay", 2));
  ASSERT_TRUE(wait_event("history-update-payload"));
  ASSERT_TRUE(wait_for_dictation_threads(120s));
  drain_main();
  EXPECT_TRUE(typed().empty());
  // Unlike a cancel during the run, this one comes when the text is complete, so the entry is
  // stored and only the paste is dropped.
  EXPECT_EQ(count("history-update-payload"), 1u) << "the text stays in History";
  EXPECT_FALSE(std::filesystem::exists(recovery::inflight_path(data_dir())));
  EXPECT_EQ(tray_icon_state(app), TrayIconState::Idle);
}

TEST_F(DictationTask, ThePasteDoesNotWaitForTheHistoryWrite) {
  begin();
  // Another connection holds the database's write lock: a save waits for it (up to 5 s).
  auto db = sql::Db::open(data_dir() / "history.db");
  ASSERT_TRUE(db.ok());
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take it only with the first write
  // and block nobody here.
  ASSERT_TRUE(db->exec("BEGIN IMMEDIATE;").ok());
  dictate("transcribe", 300ms);
  // The overlay is hidden while the lock is still held, so the paste cannot have waited for the
  // save.
  ASSERT_TRUE(wait_event("hide-overlay"));
  drain_main();
  EXPECT_EQ(typed(), std::vector<std::string>{"Hello world."});
  // Shows that the lock did hold the save back; without this the test could pass with a save that
  // was merely quick.
  EXPECT_EQ(count("history-update-payload"), 0u);
  // Nothing was written in this transaction, so the commit only frees the lock, and it has to do
  // so before the waiting save gives up.
  ASSERT_TRUE(db->exec("COMMIT;").ok());
  ASSERT_TRUE(wait_event("history-update-payload"));
  ASSERT_TRUE(wait_for_dictation_threads(120s));
  EXPECT_EQ(payloads("history-update-payload")[0]["entry"]["transcription_text"], "Hello world.");
  EXPECT_FALSE(std::filesystem::exists(recovery::inflight_path(data_dir())));
}

TEST_F(DictationTask, APasteWithoutHtmlDropsAnEarlierRendering) {
  begin([](AppSettings& s) {
    s.paste_method = PasteMethod::CtrlV;
    s.reliable_paste = true;
  });
  // Starts with a text, so that nullopt at the end proves two things: the read took place, and it
  // found no HTML.
  std::optional<std::string> html_seen = "not read";
  std::optional<std::string> text_seen;
  synth->on_event = [&](const platform::FakeKeySynth::Event& e) {
    // Reads the clipboard at the moment of the key click, as the application pasted into would.
    // Looking later could meet the clipboard already given back.
    if (e.direction == platform::KeyDirection::Click && e.key.name == platform::SynthKey::Name::Raw) {
      html_seen = board->client_read("text/html");
      text_seen = board->client_read("UTF8_STRING");
    }
  };
  // Set before the dictation, as if an earlier paste had left it. This dictation has no HTML of
  // its own, and the old rendering must not go out with the new text.
  set_pending_paste_html("<b>left over</b>");
  dictate("transcribe", 300ms);
  ASSERT_TRUE(wait_event("hide-overlay"));
  drain_main();
  EXPECT_EQ(text_seen, "Hello world.");
  EXPECT_EQ(html_seen, std::nullopt);
  // The settling gives the clipboard back once the reads went quiet.
  for (int i = 0; i < 12000 && pending_paste(); ++i) std::this_thread::sleep_for(10ms);
  drain_main();
  // Reports a paste that had still not settled after the roughly 120 s of the loop above.
  EXPECT_EQ(pending_paste(), nullptr);
}

// Run by the next test in a mount namespace of its own: the recordings folder is a full disk.
TEST_F(DictationTask, DISABLED_DictatesOntoAFullDisk) {
  // The DISABLED_ prefix keeps this out of normal runs. The variable also stops it when somebody
  // runs all disabled tests, where the mount below would land in the mount namespace of the whole
  // system.
  if (std::getenv("TIVOK_TEST_OWN_MOUNTS") == nullptr) GTEST_SKIP() << "only run as a helper";
  test::TempDir bus_folder;
  test::NotificationBus notifications;
  ASSERT_TRUE(notifications.start(bus_folder.path)) << "no private session bus";
  // The application has to be started before the mount, which needs the recordings folder to
  // exist.
  begin();
  app.manage(std::make_shared<fw::Notifier>("Tivok Derizur"));
  // One page of room: the header fits, the recording does not.
  const std::string recordings = history->recordings_dir().string();
  // 4096 bytes hold at most 2048 samples of 16 bits, which is 128 ms at 16000 Hz, so a dictation
  // of 300 ms runs out of room. Only the recordings are on this file system; history.db lies
  // outside it and can still be written.
  ASSERT_EQ(::mount("tivok-full", recordings.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4k,mode=0700"), 0)
      << std::strerror(errno);
  dictate("transcribe", 300ms);
  ASSERT_TRUE(wait_event("history-update-payload"));
  ASSERT_TRUE(wait_event("recording-not-saved"));
  ASSERT_TRUE(wait_event("hide-overlay"));
  drain_main();
  EXPECT_EQ(typed(), std::vector<std::string>{"Hello world."}) << "the dictation is pasted all the same";
  const auto entry = payloads("history-update-payload")[0]["entry"];
  EXPECT_EQ(entry["transcription_text"], "Hello world.");
  EXPECT_EQ(entry["file_name"], "") << "the entry names no recording";
  // Read back from the database, as the event alone would not prove that the row was written.
  const auto stored = history->get_entry_by_id(entry["id"].get<int64_t>());
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->transcription_text, "Hello world.");
  const auto told = payloads("recording-not-saved")[0];
  EXPECT_EQ(told["disk_full"], true) << told.dump();
  // The system's own error text has to come through to the payload; both sides use strerror() in
  // the same process, so the locale does not matter.
  EXPECT_NE(told["detail"].get<std::string>().find(std::strerror(ENOSPC)), std::string::npos) << told.dump();
  // The desktop says so as well, in the interface language.
  ASSERT_TRUE(notifications.wait_for(1));
  const auto shown = notifications.notes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, translate("en", "notify.recording.diskFull.title"));
  EXPECT_EQ(shown[0].body, translate("en", "notify.recording.diskFull.body"));
  // If a missing text gave back its key, the two checks above would compare the key with itself
  // and pass. This one would not.
  EXPECT_NE(shown[0].summary, "notify.recording.diskFull.title") << "the text is in the tables";
  ::umount2(recordings.c_str(), MNT_DETACH);
}

TEST_F(DictationTask, OnAFullDiskTheTextIsKeptWithoutItsRecording) {
  // The mount needs root, and a container may forbid a new namespace even to root, so unshare is
  // tried first with a command that does nothing.
  if (::geteuid() != 0 || std::system("unshare -m --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "no mount namespace of our own here";
  test::ChildOptions options;
  options.set_env = {{"TIVOK_TEST_OWN_MOUNTS", "1"}};
  std::error_code ec;
  // The test binary itself, started again as the helper.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // Private propagation keeps the helper's tmpfs out of the parent namespace, and the mount goes
  // away with the namespace when the helper ends.
  test::Child child("/usr/bin/unshare",
                    {"-m", "--propagation", "private", self,
                     "--gtest_filter=DictationTask.DISABLED_DictatesOntoAFullDisk",
                     "--gtest_also_run_disabled_tests"},
                    options);
  ASSERT_TRUE(child.started());
  // The output is read to its end before the wait: a child that fills a pipe nobody reads would
  // block and never exit.
  child.read_all();
  EXPECT_EQ(child.wait(), 0) << child.out << child.err;
  // The exit code is also 0 when the helper skips itself or when the filter matches nothing, so
  // the count proves that the test really ran.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

TEST(DiskFullErrors, WriteErrorsOfAFullDiskAreToldApart) {
  struct Case {
    int error;
    bool full;
  };
  // The function gets a message and no errno, so it has to recognise the system's error text. A
  // used-up quota (EDQUOT) and a file over the size limit (EFBIG) count as full, whereas missing
  // permission and an I/O error do not.
  for (const Case c : {Case{ENOSPC, true}, Case{EDQUOT, true}, Case{EFBIG, true}, Case{EACCES, false}, Case{EIO, false}})
    EXPECT_EQ(is_disk_full_error(fmt::format("Failed to write WAV file /x.wav: {}", std::strerror(c.error))), c.full)
        << std::strerror(c.error);
}

TEST_F(DictationTask, ARefusedRecorderReportsTheErrorAndStaysIdle) {
  begin();
  // The default goes first and then every device, so the recorder has nothing left to fall back
  // on.
  host->set_default_input(std::nullopt);
  for (auto id : host->devices().value()) host->remove_device(id);
  // Only the press is sent: the recorder refuses at that point, and there is no recording for a
  // release to stop.
  handle_shortcut_event(app, "transcribe", "ctrl+space", true);
  ASSERT_TRUE(wait_event("recording-error"));
  ASSERT_TRUE(wait_event("hide-overlay"));
  const auto payload = payloads("recording-error")[0];
  EXPECT_EQ(payload["error_type"], "no_input_device") << payload.dump();
  EXPECT_NE(payload["detail"].get<std::string>().find("No input device found"), std::string::npos);
  EXPECT_FALSE(manager->recording_active.load());
  EXPECT_EQ(tray_icon_state(app), TrayIconState::Idle);
}

TEST_F(DictationTask, NoModelThatCanTranscribeStartsNoRecording) {
  begin([](AppSettings& s) { s.selected_model = "deleted-from-disk"; });
  testing::LogCapture logs;
  // Taken before the press and compared at the end. Looking at the icon alone would miss a change
  // to recording and back.
  const uint64_t tray_changes = tray_request_count(app);
  handle_shortcut_event(app, "transcribe", "ctrl+space", true);
  handle_shortcut_event(app, "transcribe", "ctrl+space", false);
  for (int i = 0; i < 12000 && !logs.contains("Not starting recording: no model can transcribe it ("); ++i)
    std::this_thread::sleep_for(10ms);
  // The reason in the brackets is left open; the test only asks that the press was turned down for
  // want of a model.
  ASSERT_TRUE(logs.contains("Not starting recording: no model can transcribe it ("));
  EXPECT_FALSE(manager->recording_active.load());
  EXPECT_EQ(count("show-overlay"), 0u);
  EXPECT_EQ(tray_request_count(app), tray_changes) << "the tray was never set to recording";
}

TEST_F(DictationTask, ASilentRecordingAndAnEditWithoutItsModelSayWhyInTheOverlay) {
  // A muted microphone: the voice-activity detector keeps nothing of it.
  start(std::vector<float>(16000 * 3, 0.0f), [](AppSettings& s) {
    s.selected_model = "tiny";
    s.vad_enabled = true;
  });
  pipeline->write_model("tiny");
  dictate("transcribe", 1000ms);
  ASSERT_TRUE(wait_event("overlay-notice"));
  EXPECT_EQ(payloads("overlay-notice")[0], "micSilent");
  // Recording, transcribing, then the notice, shown after the dictation's own hide so that this
  // hide does not take it away.
  ASSERT_TRUE(wait_event("show-overlay", 3));
  EXPECT_EQ(payloads("show-overlay"), (std::vector<nlohmann::json>{"recording", "transcribing", "notice"}));
  const size_t notice = index_of("overlay-notice");
  const size_t shown = index_of("show-overlay", notice);
  ASSERT_NE(shown, std::string::npos);
  ASSERT_NE(index_of("hide-overlay"), std::string::npos);
  // If the notice came first, the dictation's own hide would close it before anybody could read
  // it.
  EXPECT_LT(index_of("hide-overlay"), notice);
  EXPECT_EQ(count("mic-silent"), 1u);
  // ... and it goes again by itself.
  ASSERT_TRUE(wait_event("hide-overlay", 2));
  EXPECT_GT(index_of("hide-overlay", shown), shown);

  // No edit model in the formatter's folder: the edit never records and says why.
  handle_shortcut_event(app, "command", "ctrl+shift+space", true);
  ASSERT_TRUE(wait_event("overlay-notice", 2));
  EXPECT_EQ(payloads("overlay-notice")[1], "editModelMissing");
  EXPECT_FALSE(manager->recording_active.load());
}

TEST_F(DictationTask, TheOutputIsMutedOnceSamplesFlowAndRestoredAtStop) {
  struct Case {
    const char* before;
    std::vector<std::string> calls;
  };
  // A sink that was already muted must stay so after the dictation: "Mute: yes" therefore expects
  // no third call, while "Mute: no" ends with the sink set back to 0.
  const Case cases[] = {
      {"Mute: no",
       {"get-sink-mute @DEFAULT_SINK@", "set-sink-mute @DEFAULT_SINK@ 1", "set-sink-mute @DEFAULT_SINK@ 0"}},
      {"Mute: yes", {"get-sink-mute @DEFAULT_SINK@", "set-sink-mute @DEFAULT_SINK@ 1"}},
  };
  begin([](AppSettings& s) { s.mute_while_recording = true; });
  size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    // Drops the calls of the round before, so that pactl_calls() gives this round's only.
    std::filesystem::remove(dir / "pactl.log");
    set_mute_answer(c.before);
    ++round;
    tap("transcribe");
    ASSERT_TRUE(wait_event("recording-ready", round));
    // The mute follows the ready notice on the same thread.
    for (int i = 0; i < 12000 && !manager->mute_state().muted_by_us; ++i) std::this_thread::sleep_for(10ms);
    // Holds in both cases, even when the sink was muted before. What differs is whether the stop
    // sends the unmute.
    ASSERT_TRUE(manager->mute_state().muted_by_us);
    // The second tap of the same binding stops the recording.
    tap("transcribe");
    ASSERT_TRUE(wait_event("hide-overlay", round));
    EXPECT_FALSE(manager->mute_state().muted_by_us);
    EXPECT_EQ(pactl_calls(), c.calls);
  }
}

}  // namespace
}  // namespace tivok
