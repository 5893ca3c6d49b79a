// What the tray's items do: copying the last dictation, quitting, the update item, the memo items,
// the model switch and ids that mean nothing.
#include "fw/clipboard.h"
#include "managers/history/history_manager.h"
#include "platform/pasteboard.h"
#include "tray/tray_fixture.h"
#include "shell/tray_menu_handler.h"

namespace tivok {
namespace {

using test::TrayFixture;

// Adds a fake pasteboard behind the clipboard, a history in the temporary folder and a record of
// the events sent to the main window, so each item can be judged by what it copied, logged or
// emitted.
class TrayMenuHandler : public TrayFixture {
 protected:
  void SetUp() override {
    // gtest calls only the most derived SetUp. Without this call the settings store and the log
    // capture that the tests rely on would not be set up.
    TrayFixture::SetUp();
    board = std::make_shared<platform::FakePasteboard>();
    // The clipboard and the test share one board, so a test can fill or read it without going
    // through the application's clipboard.
    app.manage(std::make_shared<fw::Clipboard>(board));
    history = HistoryManager::create(dir.path / "data").value();
    app.manage(history);
    // Only the event names are kept, in order of arrival; the payloads are dropped.
    app.events().subscribe_window("main", [this](const std::string& name, const nlohmann::json&) {
      std::lock_guard lock(log_mu);
      events.push_back(name);
    });
  }
  // A failed read becomes a text that matches no expected value, so it shows up as a failed
  // comparison.
  std::string clipboard() { return board->read_text().value_or("(unreadable)"); }

  std::shared_ptr<platform::Pasteboard> board;
  std::shared_ptr<HistoryManager> history;
  std::vector<std::string> events;
};

TEST_F(TrayMenuHandler, CopyLastTranscriptTakesTheNewestTextUntrimmed) {
  // A known text on the board tells "left alone" apart from "overwritten with nothing".
  ASSERT_TRUE(board->write_text("before").ok());
  handle_tray_menu_item(app, "copy_last_transcript");
  EXPECT_EQ(count_logged("No completed transcription history entries available for tray copy."), 1u);
  EXPECT_EQ(clipboard(), "before") << "an empty history leaves the clipboard alone";

  ASSERT_TRUE(history->save_transcription("kelvo-1.wav", "  plain text  ", false, std::nullopt, std::nullopt).ok());
  handle_tray_menu_item(app, "copy_last_transcript");
  EXPECT_EQ(clipboard(), "  plain text  ");
  EXPECT_EQ(count_logged("Copied last transcript to clipboard via tray."), 1u);

  ASSERT_TRUE(history->save_transcription("kelvo-2.wav", "raw words", true, "Polished words.", "prompt").ok());
  handle_tray_menu_item(app, "copy_last_transcript");
  EXPECT_EQ(clipboard(), "Polished words.") << "the post-processed text first";

  // A failed dictation stores an empty text: the newest completed one is still found.
  ASSERT_TRUE(history->save_transcription("kelvo-3.wav", "", false, std::nullopt, std::nullopt).ok());
  // The board already held "Polished words." from the step before. Replacing it first proves that
  // the next match comes from a new copy.
  ASSERT_TRUE(board->write_text("other").ok());
  handle_tray_menu_item(app, "copy_last_transcript");
  EXPECT_EQ(clipboard(), "Polished words.");

  // The post-processed text is only whitespace. The raw "words" do not step in for it: the copy is
  // skipped and the board keeps its text.
  ASSERT_TRUE(history->save_transcription("kelvo-4.wav", "words", true, " \n ", "prompt").ok());
  ASSERT_TRUE(board->write_text("kept").ok());
  handle_tray_menu_item(app, "copy_last_transcript");
  EXPECT_EQ(count_logged("Last completed transcription is empty; skipping tray copy."), 1u);
  EXPECT_EQ(clipboard(), "kept");
}

TEST_F(TrayMenuHandler, UpdateItemObeysTheSettingAndUnknownIdsDoNothing) {
  change([](AppSettings& s) { s.update_checks_enabled = false; });
  handle_tray_menu_item(app, "check_updates");
  handle_tray_menu_item(app, "no_such_item");
  handle_tray_menu_item(app, "model_select:");  // the selection is empty already
  handle_tray_menu_item(app, "unload_model");
  // Runs whatever the calls above may have queued, so the check for no events also covers deferred
  // work.
  drain_main_loop();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(count_logged("No model is currently loaded."), 1u);

  change([](AppSettings& s) { s.update_checks_enabled = true; });
  handle_tray_menu_item(app, "check_updates");
  // No main loop runs between the click and this check, so the event has to arrive during the call
  // itself.
  EXPECT_EQ(events, std::vector<std::string>{"check-for-updates"});
}

TEST_F(TrayMenuHandler, MemoItemsToggleTheMemoAndOpenTheFilesSection) {
  // No speech model is set up here: both items try a start, which is refused and logged.
  handle_tray_menu_item(app, "memo_start");
  handle_tray_menu_item(app, "memo_stop");
  EXPECT_EQ(count_logged("Voice memo did not start: no-model"), 2u);
  // The section is opened once per click, even though both starts were refused.
  EXPECT_EQ(events, (std::vector<std::string>{"open-section", "open-section"}));
}

TEST_F(TrayMenuHandler, QuitEndsTheMainLoopWithCodeZero) {
  // Queued before run() because run() blocks until something quits the loop; the item is therefore
  // handled from inside it.
  app.run_on_main_thread([this] { handle_tray_menu_item(app, "quit"); });
  EXPECT_EQ(app.main_loop().run(), 0);
}

TEST_F(TrayMenuHandler, ModelSelectOfAnotherModelSwitchesOnItsOwnThreadAndRefreshesTheTray) {
  tray_state(app);
  // Read before the click, so a request made quickly by the switching thread still counts as a
  // change and the wait below ends.
  const uint64_t before = tray_request_count(app);
  handle_tray_menu_item(app, "model_select:not-installed");
  // The switch fails (no model manager here) and re-syncs the tray either way.
  while (tray_request_count(app) == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait ends on the tray request, so this check also needs the failure to be logged before
  // the tray is refreshed.
  EXPECT_TRUE(logged_prefix("Failed to switch model via tray: "));
}

}  // namespace
}  // namespace tivok
