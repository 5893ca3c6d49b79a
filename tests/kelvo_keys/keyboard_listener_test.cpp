/*
 * Checks how the listener turns raw key and button events into keyboard events, and how it keeps
 * the desktop grabs in step with a set of blocked hotkeys. Raw events enter through a fake source,
 * mostly by way of the fake keyboard, and reported events are taken from the listener's queue.
 * Each test calls start() itself, so that it can prepare the blocked set first. Expected lists are
 * complete, so an event that should have been dropped also fails a test.
 */
#include "kelvo_keys/keyboard_listener.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_keyboard.h"

namespace kelvo {
namespace {

using testing::FakeKeyboard;
using M = Modifiers;
namespace keys = platform::keys;

// `changed` is the one modifier that moved and `state` is all that is held afterwards.
KeyboardEvent mod_change(uint32_t changed, uint32_t state, bool down) {
  return {KeyboardEventKind::ModifierChange, Modifiers(changed), Modifiers(state), down, std::nullopt};
}
KeyboardEvent key_change(uint32_t state, bool down, Key key) {
  return {KeyboardEventKind::KeyChange, std::nullopt, Modifiers(state), down, key};
}

struct ListenerFixture : ::testing::Test {
  // Declared first because the keyboard below is built from it. The tests also keep it to look at
  // grabs and taps after the listener is gone.
  std::shared_ptr<keys::FakeKeyEventSource> src = std::make_shared<keys::FakeKeyEventSource>();
  FakeKeyboard kb{src};
  std::unique_ptr<KeyboardListener> listener;

  // A null set means that nothing is blocked. The set is shared, so a test can go on changing it
  // while the listener runs.
  void start(std::shared_ptr<BlockedHotkeys> blocked = nullptr) {
    auto l = spawn_event_tap_thread(std::move(blocked), src);
    ASSERT_TRUE(l.ok()) << l.error().message();
    listener = std::move(l).value();
  }
  // Every event reported so far (injection returns once the tap has handled the event).
  std::vector<KeyboardEvent> taken() {
    std::vector<KeyboardEvent> out;
    while (auto e = listener->try_recv()) out.push_back(*e);
    return out;
  }
};

TEST_F(ListenerFixture, ReportsModifierSidesAndKeysWithTheStateAfterEachEvent) {
  start();
  // Both Super keys share one bit in the server's mask, so the side can only come from the keysym.
  // After "-Super_L" the right one must still count as held.
  kb.script({"+Super_L", "+Super_R", "-Super_L", "-Super_R"});
  EXPECT_EQ(taken(), (std::vector<KeyboardEvent>{
                         mod_change(M::CMD_LEFT, M::CMD_LEFT, true),
                         mod_change(M::CMD_RIGHT, M::CMD_LEFT | M::CMD_RIGHT, true),
                         mod_change(M::CMD_LEFT, M::CMD_RIGHT, false),
                         mod_change(M::CMD_RIGHT, 0, false),
                     }));
  // The media key has no counterpart among the listener's keys, so neither its press nor its
  // release appears in the expected list.
  kb.script({"+Control_L", "+space", "+space", "-space", "-Control_L", "+XF86AudioPlay", "-XF86AudioPlay"});
  EXPECT_EQ(taken(), (std::vector<KeyboardEvent>{
                         mod_change(M::CTRL_LEFT, M::CTRL_LEFT, true),
                         key_change(M::CTRL_LEFT, true, Key::Space),
                         key_change(M::CTRL_LEFT, true, Key::Space),  // auto-repeat is passed on
                         key_change(M::CTRL_LEFT, false, Key::Space),
                         mod_change(M::CTRL_LEFT, 0, false),
                     }));
}

TEST_F(ListenerFixture, ModifiersHeldBeforeTheStartCountAsLeftKeys) {
  start();
  // Only changes the mask that later events carry and injects nothing itself. The listener learns
  // of the held keys with the "a", and as the mask has no sides it takes them as left ones.
  kb.hold_mask(keys::kControlMask | keys::kMod4Mask);
  kb.tap("a");
  EXPECT_EQ(taken(), (std::vector<KeyboardEvent>{key_change(M::CTRL_LEFT | M::CMD_LEFT, true, Key::A),
                                                 key_change(M::CTRL_LEFT | M::CMD_LEFT, false, Key::A)}));
}

TEST_F(ListenerFixture, ModifiersReleasedUnseenAreDroppedAtTheNextKey) {
  start();
  kb.down("Shift_R");
  // Discards the report of the Shift press, so that the last check sees only what the next key
  // causes.
  taken();
  keys::RawEvent e;  // the server says no Shift is down any more
  e.kind = keys::RawKind::KeyDown;
  e.keysym = 'a';
  // Injected directly, because the fake keyboard would still put Shift into the mask. The lost
  // Shift simply vanishes from the state; no release event is reported for it.
  src->inject(e);
  EXPECT_EQ(taken(), (std::vector<KeyboardEvent>{key_change(0, true, Key::A)}));
}

TEST_F(ListenerFixture, MouseButtonsCapsLockAndUnknownKeys) {
  start();
  kb.button(1, true);  // plain clicks are not reported
  kb.button(1, false);
  kb.button(3, true);
  kb.button(4, true);  // the wheel
  kb.down("Control_L");
  // The same click that was dropped above is reported now that Ctrl is held. The middle and side
  // buttons below need no modifier.
  kb.button(1, true);
  kb.button(1, false);
  kb.up("Control_L");
  kb.button(2, true);
  kb.button(8, true);
  kb.button(9, false);
  // Down and up follow the lock state rather than the key: the first tap turns the lock on and
  // gives one down event, the second turns it off and gives one up event. Four raw events thus
  // become two.
  kb.tap("Caps_Lock");
  kb.tap("Caps_Lock");
  EXPECT_EQ(taken(), (std::vector<KeyboardEvent>{
                         mod_change(M::CTRL_LEFT, M::CTRL_LEFT, true),
                         key_change(M::CTRL_LEFT, true, Key::MouseLeft),
                         key_change(M::CTRL_LEFT, false, Key::MouseLeft),
                         mod_change(M::CTRL_LEFT, 0, false),
                         key_change(0, true, Key::MouseMiddle),
                         key_change(0, true, Key::MouseX1),
                         key_change(0, false, Key::MouseX2),
                         key_change(0, true, Key::CapsLock),
                         key_change(0, false, Key::CapsLock),
                     }));
}

TEST_F(ListenerFixture, BlockedHotkeysAreGrabbedWhileInTheSet) {
  auto blocked = std::make_shared<BlockedHotkeys>();
  // Inserted before the listener exists, so the start has to grab what is already in the set; the
  // later inserts check the live path.
  blocked->insert(parse_hotkey("ctrl+space").value());
  start(blocked);
  EXPECT_EQ(src->grabs(), (std::vector<keys::Grab>{{0x20, keys::kControlMask}}));

  blocked->insert(parse_hotkey("shift_left+command+v").value());
  blocked->insert(parse_hotkey("ctrl_left+space").value());  // the same chord for the server
  // The set accepts these four, but none of them adds a grab, as the comparison below shows.
  for (const char* ungrabbable : {"fn+space", "ctrl+shift", "command+mouseleft", "f24"})
    blocked->insert(parse_hotkey(ungrabbable).value());
  auto g = src->grabs();
  // Sorted so that the check does not depend on the order in which grabs are listed.
  std::sort(g.begin(), g.end(), [](auto& a, auto& b) { return a.keysym < b.keysym; });
  EXPECT_EQ(g, (std::vector<keys::Grab>{{0x20, keys::kControlMask}, {'v', keys::kShiftMask | keys::kMod4Mask}}));

  blocked->erase(parse_hotkey("ctrl+space").value());
  // Two hotkeys share the Ctrl and Space chord, so erasing one must not drop the grab. It goes
  // only when the last hotkey that needs it is erased.
  EXPECT_EQ(src->grabs().size(), 2u) << "ctrl_left+space still needs the chord";
  blocked->erase(parse_hotkey("ctrl_left+space").value());
  EXPECT_EQ(src->grabs(), (std::vector<keys::Grab>{{'v', keys::kShiftMask | keys::kMod4Mask}}));

  listener.reset();
  EXPECT_EQ(src->open_taps(), 0u);
  // The set outlives the listener, and a change to it now must not reach the destroyed object.
  blocked->insert(parse_hotkey("ctrl+a").value());  // no listener to tell any more
}

TEST_F(ListenerFixture, EndsWhenTheTapEndsAndReportsOpenFailures) {
  start();
  kb.tap("a");
  src->end_all();
  // The tap of "a" left a press and a release in the queue. Events from before the end are still
  // delivered: this call takes the first and try_recv the second, and only the drained queue then
  // reports Closed.
  auto first = listener->recv_for(std::chrono::seconds(30));
  ASSERT_TRUE(std::holds_alternative<KeyboardEvent>(first));
  listener->try_recv();
  EXPECT_TRUE(std::holds_alternative<KeyboardListener::Closed>(listener->recv_for(std::chrono::seconds(30))));

  // Armed after the first listener has opened its tap, so it affects only the next open. The
  // source's text is passed on behind the listener's own prefix.
  src->fail_open("cannot open the X display ''");
  auto failed = spawn_event_tap_thread(nullptr, src);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Failed to create event tap: cannot open the X display ''");
}

}  // namespace
}  // namespace kelvo
