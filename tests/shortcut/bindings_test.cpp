/*
 * Changes, resets and validates shortcut bindings against a fake key source, and compares the
 * returned answer, the stored settings and the chords really grabbed. The fixture stores two
 * chords, starts the own key back end, and then a test calls apply_binding_change or
 * reset_binding. Keys scripted through kb run the whole way to the shortcut inputs, so a chord
 * counts as armed only if it fires. Two tests add threads: one saves settings during chord
 * changes, the other races updates of the cancel shortcut.
 */
#include "shortcut/bindings.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "kelvo_keys/hotkey.h"
#include "settings/defaults.h"

#include "shortcut/kelvo_keys.h"
#include "shortcut_fixture.h"

namespace tivok::test {
namespace {

using Pairs = std::vector<std::pair<std::string, bool>>;

struct Bindings : ShortcutFixture {
  void SetUp() override {
    ShortcutFixture::SetUp();
    // Both chords have to be stored before the init below, which registers what the settings hold
    // at that moment.
    bind("handsfree", "f20");
    bind("transcribe", "ctrl+space");
    ASSERT_TRUE(init_kelvo_keys_shortcuts(app).ok());
  }
  // Failures come in two forms, and one string covers both: an error Result becomes "error: ...",
  // while a refused registration is an ok Result whose JSON says success false.
  std::string answer(const fw::Result<BindingResponse>& r) { return r.ok() ? r->write_json() : "error: " + r.error(); }
  std::string stored(const std::string& id) { return load_settings(app).bindings.at(id).current_binding; }
  // The mask has to match exactly: a grab of Ctrl+Alt+Space does not answer for Ctrl+Space.
  bool grabbed(uint32_t keysym, uint32_t mods) {
    for (const auto& g : src->grabs())
      if (g.keysym == keysym && g.mods == mods) return true;
    return false;
  }
};

TEST_F(Bindings, ChangeMovesTheChordOrPutsTheOldOneBack) {
  // Text of only blanks and tabs counts as empty.
  EXPECT_EQ(answer(apply_binding_change(app, "transcribe", " \t ")), "error: Binding cannot be empty");
  EXPECT_EQ(answer(apply_binding_change(app, "nope", "ctrl+a")),
            R"({"success":false,"binding":null,"error":"Binding with id 'nope' not found in defaults"})");

  // This chord fails to parse, so nothing is stored.
  EXPECT_EQ(answer(apply_binding_change(app, "transcribe", "ctrl+Foo")), "error: Invalid shortcut for KelvoKeys: Unknown key: Foo");
  EXPECT_EQ(stored("transcribe"), "ctrl+space");
  // Ctrl+Alt+Shift+V does parse, but another binding holds it, so the failure comes only at
  // registration. The key script further down is needed because the stored text alone would not
  // show that Ctrl+Space is armed again.
  EXPECT_EQ(answer(apply_binding_change(app, "transcribe", "ctrl+alt+shift+v")),
            R"j({"success":false,"binding":null,"error":"Failed to register shortcut: Failed to register hotkey: Hotkey already registered: Ctrl+Alt+Shift+V (id: HotkeyId(3))"})j");
  EXPECT_EQ(stored("transcribe"), "ctrl+space");
  kb.script({"+Control_L", "+space", "-space", "-Control_L"});
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe", true}, {"transcribe", false}})) << "the old chord is back";

  // The blanks around the chord do no harm to parsing, and the text is stored as given, blanks
  // included.
  auto moved = apply_binding_change(app, "transcribe", " ctrl+a ");
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(moved->success);
  EXPECT_EQ(moved->binding->current_binding, " ctrl+a ");
  EXPECT_EQ(stored("transcribe"), " ctrl+a ");
  // Both keys are struck during one hold of Ctrl. If Ctrl+Space were still armed beside Ctrl+A,
  // two pairs would come out.
  kb.script({"+Control_L", "+space", "-space", "+a", "-a", "-Control_L"});
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe", true}, {"transcribe", false}}));

  // Reset goes to the default chord, Ctrl+Alt+Space, not to the Ctrl+Space that SetUp stored. An
  // unknown id is an error Result here, whereas apply_binding_change answers with success false.
  auto reset = reset_binding(app, "transcribe");
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(reset->binding->current_binding, "ctrl+alt+space");
  EXPECT_TRUE(grabbed(0x20, platform::keys::kControlMask | platform::keys::kMod1Mask));
  EXPECT_EQ(answer(reset_binding(app, "nope")), "error: Binding with id 'nope' not found");
}

// A chord change stores its binding on the record as it is when saved: the settings another
// command saved while the chord was being registered stay.
TEST_F(Bindings, AChordChangeKeepsTheChangesSavedMeanwhile) {
  std::atomic<bool> stop{false};
  // Holds the index of the last word saved, so saved + 1 is the number of words: 42 after index
  // 41, and 0 if the thread never got to save.
  std::atomic<int> saved{-1};
  std::thread other([&] {
    // The flag is read only between saves, so after the join no save is half done and the count
    // agrees with the settings. A failed ASSERT leaves only this lambda and not the test.
    for (int i = 0; !stop; ++i) {
      ASSERT_TRUE(settings_backend(&app).update([&](AppSettings& s) { s.custom_words.push_back("w" + std::to_string(i)); }).ok());
      saved = i;
    }
  });
  const char* chords[] = {"ctrl+a", "ctrl+b"};
  // Neighbouring rounds use different chords, so each round is a real change. The last index, 59,
  // is odd and leaves ctrl+b stored.
  for (int i = 0; i < 60; ++i) {
    auto r = apply_binding_change(app, "transcribe", chords[i % 2]);
    ASSERT_TRUE(r.ok() && r->success) << answer(r);
  }
  stop = true;
  other.join();
  const AppSettings s = load_settings(app);
  EXPECT_EQ(s.custom_words.size(), static_cast<size_t>(saved.load() + 1)) << "a change saved during a chord change was undone";
  EXPECT_EQ(s.bindings.at("transcribe").current_binding, "ctrl+b");
}

// A chord that another client of the desktop has grabbed (a window manager's menu key) would
// reach that client too: it is refused, naming the chord and why, and the former chord stays.
TEST_F(Bindings, AChordAnotherClientHoldsIsRefusedWithItsNameAndWhy) {
  src->hold_elsewhere({0x20, platform::keys::kMod1Mask});
  EXPECT_EQ(answer(apply_binding_change(app, "transcribe", "alt+space")),
            R"({"success":false,"binding":null,"error":"Failed to register shortcut: Failed to register hotkey: )"
            R"(Alt+Space is taken by another program on this desktop (a window manager or desktop shortcut), which )"
            R"(would get the keys too; choose another shortcut"})");
  EXPECT_EQ(stored("transcribe"), "ctrl+space");
  // The refused chord is struck first and must give nothing, so the single pair belongs to
  // Ctrl+Space.
  kb.script({"+Alt_L", "+space", "-space", "-Alt_L", "+Control_L", "+space", "-space", "-Control_L"});
  EXPECT_EQ(inputs_until_marker(), (Pairs{{"transcribe", true}, {"transcribe", false}})) << "only the former chord";
}

// The defaults fit a Linux desktop: each is a chord both back ends take, none needs the Fn key
// (which X11 does not have), and none is a binding of stock openbox or the window-menu key of
// GNOME, KDE and Xfce.
TEST_F(Bindings, TheDefaultChordsAreFreeOnCommonDesktops) {
  std::string rc;
  // Without this file rc stays empty, and the defaults are checked against the fixed list only.
  if (std::ifstream in("/etc/xdg/openbox/rc.xml"); in) rc.assign(std::istreambuf_iterator<char>(in), {});
  std::vector<kelvo::Hotkey> openbox;
  for (size_t at = rc.find("<keybind key=\""); at != std::string::npos; at = rc.find("<keybind key=\"", at + 1)) {
    const size_t start = at + std::strlen("<keybind key=\""), end = rc.find('"', start);
    std::string chord = rc.substr(start, end - start), text;
    // Turns openbox's notation into the parser's: "C-S-Escape" gives "ctrl+", then "shift+", and
    // leaves "Escape" as the key. The size check keeps a final dash as the key, so "C--" ends as
    // "ctrl+-". A prefix outside the four names makes at() throw.
    for (size_t dash; (dash = chord.find('-')) != std::string::npos && dash + 1 < chord.size(); chord.erase(0, dash + 1)) {
      static const std::map<std::string, std::string> names = {{"C", "ctrl"}, {"A", "alt"}, {"S", "shift"}, {"W", "super"}};
      text += names.at(chord.substr(0, dash)) + "+";
    }
    // Chords the parser cannot read are left out; the count at the end guards against a list that
    // came out nearly empty.
    if (auto h = kelvo::parse_hotkey(text + chord); h) openbox.push_back(h.value());
  }
  for (const auto& [id, b] : get_default_settings().bindings) {
    EXPECT_TRUE(validate_shortcut_for_kelvo_keys(b.default_binding).ok()) << id;
    EXPECT_TRUE(validate_shortcut_for_plugin(b.default_binding).ok()) << id << ": " << b.default_binding;
    const kelvo::Hotkey h = kelvo::parse_hotkey(b.default_binding).value();
    EXPECT_FALSE(h.modifiers.any(kelvo::Modifiers::FN)) << id;
    for (const char* taken : {"alt+space", "alt+f3", "ctrl+alt+v", "super+space", "ctrl+alt+t", "ctrl+alt+l", "ctrl+alt+d"})
      EXPECT_NE(h, kelvo::parse_hotkey(taken).value()) << id << " is " << taken;
    for (const auto& bound : openbox) EXPECT_NE(h, bound) << id << " is bound in openbox's rc.xml";
  }
  if (!rc.empty()) {
    EXPECT_GT(openbox.size(), 20u) << "openbox's bindings read";
  }
}

TEST_F(Bindings, CancelIsValidatedButOnlyStored) {
  EXPECT_EQ(answer(apply_binding_change(app, "cancel", "ctrl+nothing")),
            "error: Invalid shortcut for KelvoKeys: Unknown key: nothing");
  EXPECT_EQ(stored("cancel"), "escape");
  // The chord is checked and stored as for other ids, but grabbing it is left to
  // update_cancel_shortcut.
  auto changed = apply_binding_change(app, "cancel", "ctrl+q");
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(changed->success);
  EXPECT_EQ(stored("cancel"), "ctrl+q");
  EXPECT_FALSE(grabbed('q', platform::keys::kControlMask)) << "registered only while a recording runs";
}

TEST_F(Bindings, PluginValidation) {
  EXPECT_EQ(validate_shortcut_for_plugin("  ").error(), "Shortcut cannot be empty");
  EXPECT_NE(validate_shortcut_for_plugin("fn+space").error().find("Fn key"), std::string::npos);
  EXPECT_NE(validate_shortcut_for_plugin("ctrl+Shift").error().find("main key"), std::string::npos);
  EXPECT_TRUE(validate_shortcut_for_plugin("ctrl+shift+space").ok());
}

TEST_F(Bindings, CancelTasksInAnyOrderEndInTheLastWish) {
  // The fixed seed repeats the same wishes in each run; only the interleaving of the threads
  // varies.
  std::mt19937 rng(12345);
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::thread> tasks;
    const int n = 1 + static_cast<int>(rng() % 4);
    bool last = false;
    for (int i = 0; i < n; ++i) {
      last = rng() % 2;
      // The wish is stored before its task starts, and the task takes no wish as an argument. With
      // wishes true then false, a first task that runs late finds false as well, so the order of
      // the tasks does not matter.
      CANCEL_SHORTCUT_WANTED.store(last, std::memory_order_release);
      tasks.emplace_back([this] { update_cancel_shortcut(app); });
    }
    for (auto& t : tasks) t.join();
    ASSERT_EQ(cancel_shortcut_registered(), last) << "round " << round;
    // The flag and the real grab of Escape have to agree, otherwise a later update would start
    // from a wrong state.
    ASSERT_EQ(grabbed(0xff1b, 0), last) << "round " << round;
  }
  // The wish lives outside the app, so it is put back for the tests that follow.
  CANCEL_SHORTCUT_WANTED.store(false);
  update_cancel_shortcut(app);
}

}  // namespace
}  // namespace tivok::test
