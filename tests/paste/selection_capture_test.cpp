// Selection capture over the fake clipboard: the copy chord, the marker, the result and the
// clipboard put back as it was.
#include <gtest/gtest.h>

#include "input/selection_capture.h"
#include "paste_fixture.h"

namespace tivok::testing {
namespace {

// Plays both sides of a selection capture: the code under test runs on the main thread, while a
// hook on the fake key engine stands in for the focused application. A test prepares the engine
// and the board first, then calls capture(), and finally compares the returned text, the recorded
// key events and what the clipboard holds afterwards.
constexpr auto C = KeyDirection::Click;

class SelectionCapture : public PasteFixture {
 protected:
  std::optional<std::string> capture() {
    return on_main([&] {
      std::optional<std::string> got;
      int replies = 0;
      // The callback writes to locals by reference, so the reply has to come before this call
      // returns; failed captures too must reply exactly once.
      capture_selected_text(app, [&](std::optional<std::string> v) {
        got = std::move(v);
        ++replies;
      });
      EXPECT_EQ(replies, 1);
      return got;
    });
  }
  // The focused application copies `selection` when the C key goes down.
  void target_copies(platform::FakeKeySynth& engine, std::optional<std::string> selection) {
    engine.on_event = [this, selection](const Event& e) {
      if (e.key.name != Name::Raw) return;
      // Read before the write below, because the copied text replaces whatever the capture had put
      // there.
      seen_on_clipboard = board->read_text().value_or("");
      // With nullopt the clipboard stays untouched, as when nothing is selected.
      if (selection) board->external_write(*selection);
    };
  }
  std::string seen_on_clipboard;
};

TEST_F(SelectionCapture, ReturnsTheSelectionAsItIsAndPutsEveryTargetBack) {
  auto& engine = install_engine();
  engine.layout = {{'c', 54}};
  const platform::ClipContent before = {{"UTF8_STRING", "UTF8_STRING", 8, "previous"},
                                        {"image/png", "image/png", 8, "PNGDATA"}};
  ASSERT_TRUE(board->write_items(before).ok());
  target_copies(engine, "  selected words\n");
  EXPECT_EQ(capture(), std::optional<std::string>("  selected words\n"));
  EXPECT_EQ(seen_on_clipboard, selection_marker());
  EXPECT_EQ(engine.events, (std::vector<Event>{ev(Name::Command, KeyDirection::Press), raw(54, C),
                                               ev(Name::Command, KeyDirection::Release)}));
  EXPECT_EQ(board->content(), before);
}

TEST_F(SelectionCapture, NothingSelectedOrOnlyWhiteSpaceGivesNothing) {
  auto& engine = install_engine();
  // The first case leaves the marker in place, the second overwrites it with blanks; both must
  // come back as nullopt.
  for (std::optional<std::string> selection : {std::optional<std::string>{}, std::optional<std::string>(" \n\t ")}) {
    ASSERT_TRUE(board->write_text("previous").ok());
    target_copies(engine, selection);
    EXPECT_EQ(capture(), std::nullopt);
    EXPECT_EQ(board->read_text().value(), "previous");
  }
}

TEST_F(SelectionCapture, WithoutKeySynthesisTheMarkerNeverStaysBehind) {
  // Starting empty means the restore has to leave no items at all, not an empty text.
  ASSERT_TRUE(board->clear().ok());
  EXPECT_EQ(capture(), std::nullopt);
  EXPECT_TRUE(board->content().empty());
}

TEST_F(SelectionCapture, WaitsForHeldModifiersAndGivesUpAfter25Polls) {
  auto& engine = install_engine();
  target_copies(engine, "x1");
  // Three polls see a held modifier and the fourth sees it released, hence 4 polls.
  engine.modifier_states = {true, true, true, false};
  EXPECT_EQ(capture(), std::optional<std::string>("x1"));
  EXPECT_EQ(engine.modifier_polls, 4u);

  engine.modifier_polls = 0;
  // Never released: after 25 polls the waiting ends, but the chord is still sent and the text
  // captured.
  engine.modifier_states = {true};
  EXPECT_EQ(capture(), std::optional<std::string>("x1"));
  EXPECT_EQ(engine.modifier_polls, 25u);
}

TEST_F(SelectionCapture, AnUnresolvableCKeyUsesTheAnsiKey) {
  auto& engine = install_engine();
  engine.layout = {};
  target_copies(engine, "y");
  LogCapture log;
  EXPECT_EQ(capture(), std::optional<std::string>("y"));
  // Index 0 is the modifier press, so the C key comes second.
  EXPECT_EQ(engine.events[1], raw(8, C));
  EXPECT_TRUE(log.contains("using ANSI C keycode 8"));
}

TEST_F(SelectionCapture, AFailedChordPutsTheClipboardBack) {
  auto& engine = install_engine();
  engine.fail_on = raw(8, C);
  ASSERT_TRUE(board->write_text("previous").ok());
  EXPECT_EQ(capture(), std::nullopt);
  EXPECT_EQ(board->read_text().value(), "previous");
}

TEST_F(SelectionCapture, WithoutAClipboardNothingIsCapturedAndTheRunGoesOn) {
  auto& engine = install_engine();
  target_copies(engine, "selected");
  ASSERT_TRUE(app.unmanage<fw::Clipboard>());
  LogCapture log;
  EXPECT_EQ(capture(), std::nullopt);
  // Without a clipboard to read, no copy chord may reach the focused application.
  EXPECT_TRUE(engine.events.empty());
  EXPECT_TRUE(log.contains("the selection cannot be read"));
}

}  // namespace
}  // namespace tivok::testing
