/*
 * Checks how keyboard events become hotkey presses and releases, first in the matching function
 * alone and then through a running manager. The first part feeds ready-made events to match_event
 * on a bare registry. The second injects raw key events into a fake source, lets the manager's
 * listener translate them and reads the results from its queue. Since results are awaited there
 * with a timeout, a marker hotkey shows when everything earlier has come through.
 */
#include "kelvo_keys/hotkey_manager.h"

#include <gtest/gtest.h>

#include "fake_keyboard.h"

namespace kelvo {
namespace {

using M = Modifiers;
using testing::FakeKeyboard;
namespace keys = platform::keys;

// `state` is what is held after the event, so a Ctrl press has it in both masks and its release
// has 0 there.
KeyboardEvent mods(uint32_t changed, uint32_t state, bool down) {
  return {KeyboardEventKind::ModifierChange, Modifiers(changed), Modifiers(state), down, std::nullopt};
}
KeyboardEvent key(uint32_t state, bool down, Key k) {
  return {KeyboardEventKind::KeyChange, std::nullopt, Modifiers(state), down, k};
}

// Each script runs against a fresh registry holding `hotkeys` (ids 0, 1, ...); the expected
// events name those ids, in the registry's order per raw event.
TEST(HotkeyMatching, PressAndReleaseRules) {
  const auto P = HotkeyState::Pressed;
  const auto R = HotkeyState::Released;
  struct Step {
    KeyboardEvent event;
    // The complete list expected for this one event; an empty list means that nothing may fire.
    std::vector<HotkeyEvent> yields;
  };
  struct Case {
    const char* name;
    std::vector<const char*> hotkeys;
    std::vector<Step> steps;
  };
  // The scripts use sided bits, as a keyboard reports them, while most of the hotkeys name the
  // plain family and have to match either side.
  const uint32_t CL = M::CTRL_LEFT, SL = M::SHIFT_LEFT;
  const std::vector<Case> cases = {
      {"auto-repeat is one press; a new press after the release fires again",
       {"ctrl+space"},
       {{mods(CL, CL, true), {}},
        {key(CL, true, Key::Space), {{{0}, P}}},
        {key(CL, true, Key::Space), {}},
        {key(CL, false, Key::Space), {{{0}, R}}},
        {key(CL, true, Key::Space), {{{0}, P}}}}},
      {"releasing the modifier first releases at once",
       {"ctrl+space"},
       {{mods(CL, CL, true), {}},
        {key(CL, true, Key::Space), {{{0}, P}}},
        {mods(CL, 0, false), {{{0}, R}}},
        {key(0, false, Key::Space), {}}}},
      {"modifier-only Fn ignores keys in between",
       {"fn"},
       {{mods(M::FN, M::FN, true), {{{0}, P}}},
        {key(M::FN, true, Key::A), {}},
        {key(M::FN, false, Key::A), {}},
        {mods(M::FN, 0, false), {{{0}, R}}}}},
      {"modifier-only chord fires on the modifier that completes it",
       {"ctrl+shift"},
       {{mods(CL, CL, true), {}}, {mods(SL, CL | SL, true), {{{0}, P}}}, {mods(SL, CL, false), {{{0}, R}}}}},
      {"an extra modifier prevents the press but does not release an active one",
       {"ctrl+a"},
       {{mods(CL, CL, true), {}},
        {mods(SL, CL | SL, true), {}},
        {key(CL | SL, true, Key::A), {}},
        {key(CL | SL, false, Key::A), {}},
        {mods(SL, CL, false), {}},
        {key(CL, true, Key::A), {{{0}, P}}},
        {mods(SL, CL | SL, true), {}},
        {key(CL | SL, false, Key::A), {{{0}, R}}}}},
      {"the key before the modifiers never fires",
       {"ctrl+a"},
       {{key(0, true, Key::A), {}}, {mods(CL, CL, true), {}}, {key(CL, false, Key::A), {}}}},
      {"plain and sided hotkeys both match",
       {"ctrl+a", "ctrl_left+a", "ctrl_right+a"},
       {{mods(CL, CL, true), {}},
        {key(CL, true, Key::A), {{{0}, P}, {{1}, P}}},
        {key(CL, false, Key::A), {{{0}, R}, {{1}, R}}}}},
      {"mouse buttons as keys",
       {"command+mouseleft"},
       {{key(M::CMD_RIGHT, true, Key::MouseLeft), {{{0}, P}}}, {key(M::CMD_RIGHT, false, Key::MouseLeft), {{{0}, R}}}}},
  };
  for (const auto& c : cases) {
    HotkeyManager::Registry reg;
    // Ids follow the position in the list: with "ctrl+a", "ctrl_left+a" and "ctrl_right+a" they
    // are 0, 1 and 2, and a left Ctrl yields 0 and 1 but never 2. The registry lasts for one case,
    // so the steps within it share the pressed state.
    for (const char* text : c.hotkeys) reg.hotkeys.emplace(HotkeyId{reg.next_id++}, parse_hotkey(text).value());
    size_t i = 0;
    for (const auto& s : c.steps) EXPECT_EQ(match_event(reg, s.event), s.yields) << c.name << ", step " << i++;
  }
}

struct ManagerFixture : ::testing::Test {
  std::shared_ptr<keys::FakeKeyEventSource> src = std::make_shared<keys::FakeKeyEventSource>();
  FakeKeyboard kb{src};
  std::unique_ptr<HotkeyManager> m;
  // The F20 hotkey that drain() waits for. It is registered first and takes id 0, which is why the
  // first hotkey of a test gets 1.
  HotkeyId marker;

  void SetUp() override {
    auto r = HotkeyManager::create(src);
    ASSERT_TRUE(r.ok()) << r.error().message();
    m = std::move(r).value();
    marker = m->register_hotkey(parse_hotkey("f20").value()).value();
  }
  // The events matched so far: F20 is tapped, and everything before its press is what came
  // from the earlier raw events.
  std::vector<HotkeyEvent> drain() {
    // No modifier may be held at this point: F20 is registered bare, and an extra modifier would
    // keep it from matching. Scripts therefore release their modifiers before draining.
    kb.tap("F20");
    std::vector<HotkeyEvent> out;
    while (true) {
      // The timeout only bounds a broken run; normally the marker ends the loop at once.
      auto e = m->recv_for(std::chrono::seconds(30));
      if (!e) {
        ADD_FAILURE() << "the marker never came back";
        return out;
      }
      if (e->id == marker) {
        // The marker's press is skipped and its release ends the loop, so neither stays in the
        // queue to confuse the next drain.
        if (e->state == HotkeyState::Released) return out;
        continue;
      }
      out.push_back(*e);
    }
  }
};

TEST_F(ManagerFixture, IdsDuplicatesAndUnknownIds) {
  auto a = m->register_hotkey(parse_hotkey("ctrl+space").value());
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value(), HotkeyId{1});
  // "control" is an alias, so this parses to the same hotkey as before and is refused. The message
  // shows the display form, not the text typed.
  auto again = m->register_hotkey(parse_hotkey("control+space").value());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Hotkey already registered: Ctrl+Space (id: HotkeyId(1))");
  // A sided hotkey counts as a different one, even though a left Ctrl with Space triggers both.
  auto sided = m->register_hotkey(parse_hotkey("ctrl_left+space").value());
  ASSERT_TRUE(sided.ok());
  EXPECT_EQ(sided.value(), HotkeyId{2});
  ASSERT_TRUE(m->unregister(HotkeyId{2}).ok());
  auto gone = m->unregister(HotkeyId{2});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "Hotkey with id HotkeyId(2) not found");
  // Shows both id rules: the refused duplicate used none up, as the sided hotkey got 2 right after
  // 1, and the removed 2 is not handed out again.
  EXPECT_EQ(m->register_hotkey(parse_hotkey("ctrl_left+space").value()).value(), HotkeyId{3});
}

TEST_F(ManagerFixture, ListenerEventsBecomePressAndReleaseAndRegisteredChordsAreGrabbed) {
  const HotkeyId id = m->register_hotkey(parse_hotkey("ctrl+space").value()).value();
  // One grab for the marker and one for this chord.
  EXPECT_EQ(src->grabs().size(), 2u);
  // The second "+space" without a release stands for auto-repeat and must not give a second press.
  kb.script({"+Control_L", "+space", "+space", "-space", "-Control_L"});
  EXPECT_EQ(drain(), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
  // Shift is already down when Space arrives, so the held set is Ctrl and Shift where the hotkey
  // wants Ctrl alone.
  kb.script({"+Shift_L", "+Control_L", "+space", "-space", "-Control_L", "-Shift_L"});
  EXPECT_EQ(drain(), std::vector<HotkeyEvent>{});

  // Unregistered while held: no release, and the id stays spent.
  kb.script({"+Control_R", "+space"});
  // Waiting for the press first makes sure that the hotkey is active when it is removed; otherwise
  // the removal could come before the match and the test would prove nothing.
  EXPECT_EQ(m->recv_for(std::chrono::seconds(30)), (HotkeyEvent{id, HotkeyState::Pressed}));
  ASSERT_TRUE(m->unregister(id).ok());
  EXPECT_EQ(src->grabs().size(), 1u);
  kb.script({"-space", "-Control_R"});
  EXPECT_EQ(drain(), std::vector<HotkeyEvent>{});
}

// A chord another client of the desktop has grabbed is refused by name, not armed, and fires
// nothing; the ids go on, and a chord that is free is armed as usual.
TEST_F(ManagerFixture, AChordHeldByAnotherClientIsRefusedAndNotArmed) {
  // The grab is keyed by keysym and core mask, which know no sides. "option_left+shift+space"
  // comes down to this same pair and collides, and the error names it without a side.
  src->hold_elsewhere({0x20, keys::kMod1Mask | keys::kShiftMask});
  auto held = m->register_hotkey(parse_hotkey("option_left+shift+space").value());
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().kind, HotkeyErrorKind::HeldElsewhere);
  EXPECT_EQ(held.error().message(), "Alt+Shift+Space is taken by another program on this desktop (a window manager or "
                                    "desktop shortcut), which would get the keys too; choose another shortcut");
  kb.script({"+Alt_L", "+Shift_L", "+space", "-space", "-Shift_L", "-Alt_L"});
  EXPECT_EQ(drain(), std::vector<HotkeyEvent>{});
  EXPECT_EQ(src->grabs().size(), 1u) << "only the marker";

  // Without Shift this is another chord for the server, so the grab held elsewhere does not stand
  // in its way.
  const HotkeyId free = m->register_hotkey(parse_hotkey("option+space").value()).value();
  kb.script({"+Alt_L", "+space", "-space", "-Alt_L"});
  EXPECT_EQ(drain(), (std::vector<HotkeyEvent>{{free, HotkeyState::Pressed}, {free, HotkeyState::Released}}));
}

TEST_F(ManagerFixture, DroppingWhileHeldSendsNothingAndRemovesTheTap) {
  m->register_hotkey(parse_hotkey("ctrl+space").value()).value();
  kb.script({"+Control_L", "+space"});
  EXPECT_EQ(m->recv_for(std::chrono::seconds(30)).value().state, HotkeyState::Pressed);
  // Destroys the manager with Ctrl and Space still down. The fixture shares ownership of the
  // source, so its taps and grabs can still be inspected afterwards.
  m.reset();
  EXPECT_EQ(src->open_taps(), 0u);
  EXPECT_TRUE(src->grabs().empty());
}

// Uses no fixture, because ManagerFixture's SetUp demands a manager that starts. The failure has
// to be armed before create(), which opens the tap.
TEST(HotkeyManagerStart, FailsWhenTheListenerCannotStart) {
  auto src = std::make_shared<keys::FakeKeyEventSource>();
  src->fail_open("cannot open the X display ':77'");
  auto r = HotkeyManager::create(src);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HotkeyErrorKind::EventTapCreation);
  EXPECT_EQ(src->open_taps(), 0u);
}

}  // namespace
}  // namespace kelvo
