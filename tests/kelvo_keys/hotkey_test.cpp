/*
 * Checks the text forms of a hotkey and the rule that compares its modifiers with the held ones.
 * Binding strings are written by one function and read back by parse_hotkey, which accepts more
 * spellings than the writer produces. Display text, debug text and error messages are compared
 * literally, so rewording one of them breaks a test here. The tests share no state, and most of
 * them are tables of cases run through a loop.
 */
#include "kelvo_keys/hotkey.h"

#include <gtest/gtest.h>

#include <cctype>

namespace kelvo {
namespace {

using M = Modifiers;

// Without a key this builds a modifier-only hotkey; hk(0) is the empty one, which parse_hotkey
// never returns.
Hotkey hk(uint32_t mods, std::optional<Key> key = std::nullopt) { return Hotkey{Modifiers(mods), key}; }

TEST(HotkeySyntax, EveryKeyWithEveryModifierSetRoundTrips) {
  // Nine modifier bits make 512 sets: left and right for Ctrl, Option, Shift and Command, plus Fn.
  // A new modifier bit means raising this bound.
  for (uint32_t bits = 0; bits < 512; ++bits) {
    // -1 stands for "no key", so modifier-only hotkeys go through the same loop.
    for (int k = -1; k < static_cast<int>(kKeyCount); ++k) {
      std::optional<Key> key;
      if (k >= 0) key = static_cast<Key>(k);
      if (bits == 0 && !key) continue;  // the empty hotkey has no text
      const std::string text = hotkey_to_binding_string(Modifiers(bits), key);
      auto back = parse_hotkey(text);
      ASSERT_TRUE(back.ok()) << text << ": " << back.error().message();
      // Fatal on purpose: a broken rule would otherwise repeat its message for thousands of
      // combinations.
      ASSERT_EQ(back.value(), hk(bits, key)) << text;
      // The unsigned type matters, because key names such as "§" hold bytes above 127 and isupper
      // is undefined for negative values.
      for (unsigned char c : text) ASSERT_FALSE(std::isupper(c)) << text;
    }
  }
  EXPECT_EQ(hotkey_to_binding_string(Modifiers(), std::nullopt), "");
}

TEST(HotkeySyntax, WritesFamiliesInFixedOrderWithSides) {
  struct Case {
    uint32_t mods;
    std::optional<Key> key;
    const char* text;
  } cases[] = {
      {M::CTRL_LEFT | M::OPT, Key::Space, "ctrl_left+option+space"},
      {M::FN, std::nullopt, "fn"},
      {M::CMD | M::SHIFT, Key::V, "shift+command+v"},
      {M::CMD_RIGHT | M::SHIFT_LEFT | M::OPT_RIGHT | M::CTRL | M::FN, Key::F13,
       "ctrl+option_right+shift_left+command_right+fn+f13"},
      {0, Key::KeypadEnter, "keypadenter"},
      {M::CMD, Key::MouseLeft, "command+mouseleft"},
      {0, Key::Minus, "-"},
      {0, Key::Section, "§"},
      {0, Key::Num5, "5"},
      {0, Key::LeftArrow, "left"},
  };
  for (const auto& c : cases) EXPECT_EQ(hotkey_to_binding_string(Modifiers(c.mods), c.key), c.text);
}

TEST(HotkeySyntax, AcceptsAliasesCaseSpacesAndAnyOrder) {
  struct Case {
    const char* text;
    // The parts are split at "+", trimmed and lower-cased, and empty parts are dropped, so
    // "ctrl++space" is ctrl+space. A plus sign can therefore never be a key name, and the keypad's
    // key is spelt "keypadplus".
    Hotkey want;
  } cases[] = {
      {"CTRL+Space", hk(M::CTRL, Key::Space)},
      {" ctrl + space ", hk(M::CTRL, Key::Space)},
      {"space+ctrl", hk(M::CTRL, Key::Space)},
      {"control+space", hk(M::CTRL, Key::Space)},
      {"ctrl_left+ctrl_right", hk(M::CTRL)},
      {"fn", hk(M::FN)},
      {"function", hk(M::FN)},
      {"ctrl+", hk(M::CTRL)},
      {"ctrl++space", hk(M::CTRL, Key::Space)},
      {"+space", hk(0, Key::Space)},
      {"del", hk(0, Key::ForwardDelete)},
      {"delete", hk(0, Key::Delete)},
      {"backspace", hk(0, Key::Delete)},
      {"enter", hk(0, Key::Return)},
      {"return", hk(0, Key::Return)},
      {"back", hk(0, Key::MouseX1)},
      {"keypadplus", hk(0, Key::KeypadPlus)},
      {"super+altgr+lshift+x", hk(M::CMD | M::OPT_RIGHT | M::SHIFT_LEFT, Key::X)},
      {"win_left+meta+a", hk(M::CMD, Key::A)},
      {"英数", hk(0, Key::JisEisu)},
      {"ctrl+かな", hk(M::CTRL, Key::JisKana)},
      {"ALT+¥", hk(M::OPT, Key::JisYen)},
      {"Option+Esc", hk(M::OPT, Key::Escape)},
      {"\u3000ctrl+a\u00a0", hk(M::CTRL, Key::A)},  // Unicode white space
      {"ctrl+\u212a", hk(M::CTRL, Key::K)},         // KELVIN SIGN lower-cases to k
  };
  for (const auto& c : cases) {
    auto r = parse_hotkey(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.want) << c.text;
  }
  // Reading and writing again gives the normal form: order, case and spaces are settled, and two
  // sides of one family merge into the plain name.
  EXPECT_EQ(hotkey_to_binding_string(parse_hotkey(" Space + CTRL ").value().modifiers, Key::Space), "ctrl+space");
  EXPECT_EQ(hotkey_to_binding_string(parse_hotkey("ctrl_left+ctrl_right").value().modifiers, std::nullopt), "ctrl");
}

TEST(HotkeySyntax, ErrorsNameThePartAsTyped) {
  struct Case {
    const char* text;
    HotkeyErrorKind kind;
    // Unknown parts are quoted with the case as typed but without the surrounding spaces: "ctrl+
    // F25 " reports F25. The second key is refused before it is looked up, so "a+Nonsense"
    // complains about multiple keys and not about an unknown one.
    const char* message;
  } cases[] = {
      {"", HotkeyErrorKind::EmptyHotkey, "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"   ", HotkeyErrorKind::EmptyHotkey, "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {" + + ", HotkeyErrorKind::EmptyHotkey, "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"a+b", HotkeyErrorKind::InvalidFormat,
       "Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
      {"a+Nonsense", HotkeyErrorKind::InvalidFormat,
       "Invalid hotkey format: Multiple keys specified: already have a key, found 'Nonsense'"},
      {"ctrl+Foo", HotkeyErrorKind::UnknownKey, "Unknown key: Foo"},
      {"keypad+", HotkeyErrorKind::UnknownKey, "Unknown key: keypad"},
      {"ctrl+ F25 ", HotkeyErrorKind::UnknownKey, "Unknown key: F25"},
      {"hyper+a", HotkeyErrorKind::UnknownKey, "Unknown key: hyper"},
  };
  for (const auto& c : cases) {
    auto r = parse_hotkey(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(HotkeyDisplay, FormsAndDebugText) {
  // Display text uses short names such as Opt and Cmd and keeps the order of the binding string,
  // with Fn as the last modifier.
  EXPECT_EQ(hk(0).fmt(), "(none)");
  EXPECT_EQ(hk(M::FN).fmt(), "Fn");
  EXPECT_EQ(hk(0, Key::Space).fmt(), "Space");
  EXPECT_EQ(hk(M::CTRL_LEFT | M::OPT, Key::Space).fmt(), "CtrlLeft+Opt+Space");
  EXPECT_EQ(hk(M::CMD | M::SHIFT, Key::V).fmt(), "Shift+Cmd+V");
  EXPECT_EQ(hk(M::CMD_RIGHT | M::SHIFT_RIGHT | M::FN, Key::LeftArrow).fmt(), "ShiftRight+CmdRight+Fn+Left");
  // Debug text lists the bits one by one, so OPT appears as its left and right halves where the
  // display form says Opt.
  EXPECT_EQ(hk(M::CTRL_LEFT | M::OPT, Key::Space).debug(),
            "Hotkey { modifiers: Modifiers(CTRL_LEFT | OPT_LEFT | OPT_RIGHT), key: Some(Space) }");
  EXPECT_EQ(hk(M::FN).debug(), "Hotkey { modifiers: Modifiers(FN), key: None }");
  EXPECT_EQ(HotkeyId{7}.debug(), "HotkeyId(7)");
  EXPECT_EQ((HotkeyError{HotkeyErrorKind::NotFound, {}, HotkeyId{3}}.message()), "Hotkey with id HotkeyId(3) not found");
  // Equality is exact on the bits, unlike modifiers_match, for which a held left Ctrl satisfies
  // both of these.
  EXPECT_NE(hk(M::CTRL, Key::A), hk(M::CTRL_LEFT, Key::A));
}

TEST(ModifierMatching, FamiliesAndFn) {
  struct Case {
    // `required` comes from the hotkey and `actual` is what is held; the two are not
    // interchangeable, as CTRL against CTRL_LEFT shows.
    uint32_t required, actual;
    bool match;
  } cases[] = {
      {M::CTRL, M::CTRL_LEFT, true},
      {M::CTRL, M::CTRL_RIGHT, true},
      {M::CTRL, M::CTRL, true},
      {M::CTRL, 0, false},
      {M::CTRL_LEFT, M::CTRL_LEFT, true},
      {M::CTRL_LEFT, M::CTRL, true},
      {M::CTRL_LEFT, M::CTRL_RIGHT, false},
      {M::CTRL_RIGHT, M::CTRL_LEFT, false},
      {M::CTRL_RIGHT, M::CTRL, true},
      {M::CTRL, M::CTRL_LEFT | M::SHIFT_LEFT, false},
      {0, 0, true},
      {0, M::OPT_RIGHT, false},
      {M::CTRL, M::CTRL_LEFT | M::FN, false},
      {M::CTRL | M::FN, M::CTRL_LEFT, false},
      {M::FN, M::FN, true},
      {M::CMD | M::SHIFT, M::CMD_RIGHT | M::SHIFT_LEFT, true},
      {M::OPT_LEFT | M::CMD_RIGHT, M::OPT_LEFT | M::CMD_LEFT, false},
  };
  // Each family is judged alone. A plain one needs either side, a sided one needs its own side and
  // tolerates the other, and one that is not required must be fully up; Fn must be equal on both.
  // For option_left+command_right against both left keys, Option passes but the right Command is
  // missing, so the whole does not match.
  for (const auto& c : cases)
    EXPECT_EQ(modifiers_match(Modifiers(c.required), Modifiers(c.actual)), c.match)
        << Modifiers(c.required).debug() << " vs " << Modifiers(c.actual).debug();
}

}  // namespace
}  // namespace kelvo
