// The key sequences of the paste chords and submit keys, their failure messages and the layout
// lookup of the paste key.
#include <gtest/gtest.h>

#include "input/key_chords.h"
#include "paste_fixture.h"

namespace tivok::testing {
namespace {

// Runs each key sender against a fake engine that records the events it receives, then compares
// the record with a table. One table covers complete sequences, the other breaks a single step to
// pin the error text and how far the sequence got. The last tests use the same engine to check how
// the layout picks the paste key and how text is typed through the application's handle.
constexpr auto P = KeyDirection::Press;
constexpr auto R = KeyDirection::Release;
constexpr auto C = KeyDirection::Click;

// std::function lets plain senders and lambdas that bind a submit key share one table.
struct SequenceCase {
  const char* name;
  std::function<fw::Result<void>(platform::KeySynth&)> send;
  std::vector<Event> events;
};

TEST(KeyChords, EachSequenceSendsExactlyItsEventsInOrder) {
  const std::vector<SequenceCase> cases = {
      {"ctrl_v", send_paste_shortcut, {ev(Name::Command, P), raw(9, C), ev(Name::Command, R)}},
      {"shift_insert", send_shift_insert, {ev(Name::Shift, P), ev(Name::Insert, C), ev(Name::Shift, R)}},
      {"ctrl_shift_v", send_ctrl_shift_v,
       {ev(Name::Command, P), ev(Name::Shift, P), raw(9, C), ev(Name::Shift, R), ev(Name::Command, R)}},
      {"enter", [](platform::KeySynth& e) { return send_submit_key(e, AutoSubmitKey::Enter); },
       {ev(Name::Return, P), ev(Name::Return, R)}},
      {"ctrl_enter", [](platform::KeySynth& e) { return send_submit_key(e, AutoSubmitKey::CtrlEnter); },
       {ev(Name::Control, P), ev(Name::Return, P), ev(Name::Return, R), ev(Name::Control, R)}},
      {"cmd_enter", [](platform::KeySynth& e) { return send_submit_key(e, AutoSubmitKey::CmdEnter); },
       {ev(Name::Meta, P), ev(Name::Return, P), ev(Name::Return, R), ev(Name::Meta, R)}},
  };
  for (const auto& c : cases) {
    platform::FakeKeySynth engine;
    ASSERT_TRUE(c.send(engine).ok()) << c.name;
    // The whole list is compared, so an extra, missing or swapped event fails as well as a wrong
    // one.
    EXPECT_EQ(engine.events, c.events) << c.name;
  }
}

struct FailureCase {
  const char* name;
  std::function<fw::Result<void>(platform::KeySynth&)> send;
  Event failing;
  std::string message;
  // Events recorded before the failing one, which is not recorded itself. For "ctrl_v click" the
  // modifier press went through, giving 1; a release sent after the failure would make it 2.
  size_t sent_before;
};

TEST(KeyChords, TheFirstFailingStepEndsTheSequenceWithItsMessage) {
  const std::vector<FailureCase> cases = {
      {"ctrl_v press", send_paste_shortcut, ev(Name::Command, P), "Failed to press modifier key: boom", 0},
      {"ctrl_v click", send_paste_shortcut, raw(9, C), "Failed to click V key: boom", 1},
      {"ctrl_v release", send_paste_shortcut, ev(Name::Command, R), "Failed to release modifier key: boom", 2},
      {"shift_insert click", send_shift_insert, ev(Name::Insert, C), "Failed to click Insert key: boom", 1},
      {"shift_insert release", send_shift_insert, ev(Name::Shift, R), "Failed to release Shift key: boom", 2},
      {"ctrl_shift_v shift", send_ctrl_shift_v, ev(Name::Shift, P), "Failed to press Shift key: boom", 1},
      {"ctrl_enter control", [](platform::KeySynth& e) { return send_submit_key(e, AutoSubmitKey::CtrlEnter); },
       ev(Name::Control, P), "Failed to press Control key: boom", 0},
      {"ctrl_enter release", [](platform::KeySynth& e) { return send_submit_key(e, AutoSubmitKey::CtrlEnter); },
       ev(Name::Control, R), "Failed to release Control key: boom", 3},
      {"cmd_enter return", [](platform::KeySynth& e) { return send_submit_key(e, AutoSubmitKey::CmdEnter); },
       ev(Name::Return, P), "Failed to press Return key: boom", 1},
      {"cmd_enter meta", [](platform::KeySynth& e) { return send_submit_key(e, AutoSubmitKey::CmdEnter); },
       ev(Name::Meta, R), "Failed to release Meta/Cmd key: boom", 3},
  };
  for (const auto& c : cases) {
    platform::FakeKeySynth engine;
    // Just the matching event fails, so the steps before it still succeed and are counted.
    engine.fail_on = c.failing;
    engine.fail_message = "boom";
    auto r = c.send(engine);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
    EXPECT_EQ(engine.events.size(), c.sent_before) << c.name;
  }
}

TEST(KeyChords, PasteKeyFollowsTheLayoutAndFallsBackToTheAnsiKey) {
  platform::FakeKeySynth dvorak;
  // With 'v' mapped to 60, the click between the modifier's press and release must carry 60
  // instead of the 9 in the tables above.
  dvorak.layout = {{'v', 60}};
  ASSERT_TRUE(send_paste_shortcut(dvorak).ok());
  EXPECT_EQ(dvorak.events[1], raw(60, C));

  // Must exist before the lookup, because it collects records from its construction on.
  LogCapture log;
  platform::FakeKeySynth no_v;
  no_v.layout = {};
  EXPECT_EQ(resolve_paste_keycode(no_v), 9);
  EXPECT_TRUE(log.contains("using ANSI V keycode 9"));
}

class SendTextDirectly : public PasteFixture {};

TEST_F(SendTextDirectly, TypesThroughTheHandleAndNamesEveryFailure) {
  // Has to come before install_engine(): until then the application holds no key-synthesis handle.
  EXPECT_EQ(send_text_directly(app, "x").error(), kKeySynthMissing);
  auto& engine = install_engine();
  ASSERT_TRUE(send_text_directly(app, "héllo ✓").ok());
  ASSERT_TRUE(send_text_directly(app, "").ok());
  // Two calls succeeded but one entry was typed: empty text counts as success without reaching the
  // engine.
  EXPECT_EQ(engine.typed, std::vector<std::string>{"héllo ✓"});
  engine.fail_text = true;
  engine.fail_message = "no input";
  EXPECT_EQ(send_text_directly(app, "x").error(), "Failed to send text directly: no input");
}

}  // namespace
}  // namespace tivok::testing
