// The keymaps the virtual keyboard uploads, compiled by xkbcommon as the compositor compiles them:
// every key types what the map says it types, and the modifier keys set their modifiers.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <string>

#include "key_synth/wayland/keymap.h"

namespace {

using platform::wayland::Keymap;
using platform::wayland::keysym_for;

// Holds a keymap compiled by xkbcommon together with a key state to press keys in. Members are
// destroyed in reverse order, so the state goes before the map and the map before the context.
// When the text does not compile, map and state stay null, so a test asserts map before it calls
// types().
struct Compiled {
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> ctx{xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES),
                                                                  &xkb_context_unref};
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> map{nullptr, &xkb_keymap_unref};
  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state{nullptr, &xkb_state_unref};
  explicit Compiled(const Keymap& m) {
    map.reset(xkb_keymap_new_from_string(ctx.get(), m.text().c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                         XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (map) state.reset(xkb_state_new(map.get()));
  }
  // What the key types at `level` (Shift held for level 1), as UTF-32.
  uint32_t types(uint32_t code, int level) {
    // Evdev numbers left Shift 42 and xkb codes lie 8 higher, which gives 50, the Shift code in
    // the modifier table below.
    const xkb_keycode_t shift = 42 + 8;
    if (level == 1) xkb_state_update_key(state.get(), shift, XKB_KEY_DOWN);
    const uint32_t c = xkb_state_key_get_utf32(state.get(), code);
    // Shift is released again so that the next call starts from an unshifted state.
    if (level == 1) xkb_state_update_key(state.get(), shift, XKB_KEY_UP);
    return c;
  }
};

// Decodes UTF-8 that is known to be well formed, as the literals here are; it checks neither
// lengths nor continuation bytes.
std::u32string utf32(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    // The lead byte keeps its low bits. For é (C3 A9) n is 2, the mask is 0x1f and c starts as 3;
    // the next byte makes it (3 << 6) | 0x29 = 0xE9.
    char32_t c = n == 1 ? b : b & (0x7f >> n);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(c);
    i += static_cast<size_t>(n);
  }
  return out;
}

TEST(WaylandKeymap, EveryCharacterOfATextHasAKeyThatTypesIt) {
  for (const std::string text : {"Zürich ✓ 東京", "Hello, World! 0123456789", "naïve café — «quotes» ½ €"}) {
    std::vector<uint32_t> extra;
    // Repeated characters go in as often as they occur, such as the l of Hello, so build() has to
    // cope with duplicates.
    for (char32_t c : utf32(text)) extra.push_back(keysym_for(c));
    const Keymap m = Keymap::build(extra);
    Compiled k(m);
    ASSERT_TRUE(k.map) << "xkbcommon refused the keymap:\n" << m.text();
    for (char32_t c : utf32(text)) {
      auto at = m.find(keysym_for(c));
      ASSERT_TRUE(at) << "U+" << std::hex << static_cast<uint32_t>(c);
      // The code and level that find() reports are pressed in the compiled map, so the lookup
      // table and the uploaded text must agree.
      EXPECT_EQ(k.types(at->code, at->level), static_cast<uint32_t>(c)) << "U+" << std::hex << static_cast<uint32_t>(c);
    }
  }
}

TEST(WaylandKeymap, TheFixedKeysSitWhereTheUsLayoutHasThem) {
  const Keymap m = Keymap::build();
  Compiled k(m);
  ASSERT_TRUE(k.map);
  // xkb codes of the ANSI positions: V 55, C 54, Return 36, Insert 118.
  const struct {
    uint32_t sym;
    uint32_t code;
    int level;
  } cases[] = {{'v', 55, 0}, {'V', 55, 1}, {'c', 54, 0}, {0xff0d /* Return */, 36, 0}, {0xff63 /* Insert */, 118, 0}};
  for (const auto& c : cases) {
    // v and V share code 55 and differ in the level alone: 0 plain, 1 with Shift.
    auto at = m.find(c.sym);
    ASSERT_TRUE(at) << c.sym;
    EXPECT_EQ(*at, (platform::wayland::KeyLevel{c.code, c.level})) << c.sym;
  }
  // The modifier keys set the real modifiers the compositor reports to clients.
  const struct {
    uint32_t code;
    const char* modifier;
    // The bit in the X modifier mask: Shift 0x1, Control 0x4, Mod1 0x8, Mod4 0x40.
    uint32_t mask;
  } mods[] = {{37, XKB_MOD_NAME_CTRL, 0x4}, {50, XKB_MOD_NAME_SHIFT, 0x1}, {64, XKB_MOD_NAME_ALT, 0x8},
              {133, XKB_MOD_NAME_LOGO, 0x40}};
  for (const auto& c : mods) {
    EXPECT_EQ(m.modifier_of(c.code), c.mask);
    xkb_state_update_key(k.state.get(), c.code, XKB_KEY_DOWN);
    EXPECT_EQ(xkb_state_mod_name_is_active(k.state.get(), c.modifier, XKB_STATE_MODS_DEPRESSED), 1) << c.modifier;
    // Each key is released before the next is pressed, so no modifier carries over into another
    // case.
    xkb_state_update_key(k.state.get(), c.code, XKB_KEY_UP);
    EXPECT_EQ(xkb_state_mod_name_is_active(k.state.get(), c.modifier, XKB_STATE_MODS_DEPRESSED), 0) << c.modifier;
  }
  // Code 55 is the V key, an ordinary key, and has an empty mask.
  EXPECT_EQ(m.modifier_of(55), 0u);
}

TEST(WaylandKeymap, AddsNoMoreKeysThanTheMapHasRoomFor) {
  std::vector<uint32_t> extra;
  // Five distinct ideographs more than there are spare keys.
  for (uint32_t c = 0x4e00; c < 0x4e00 + Keymap::spare_keys() + 5; ++c) extra.push_back(keysym_for(c));
  const Keymap m = Keymap::build(extra);
  Compiled k(m);
  ASSERT_TRUE(k.map);
  EXPECT_LE(xkb_keymap_max_keycode(k.map.get()), 255u);  // X clients take no larger codes
  // Room is given out in list order: the first spare_keys() symbols are found, and the last five
  // are left out without spoiling the map.
  for (size_t i = 0; i < extra.size(); ++i) EXPECT_EQ(m.find(extra[i]).has_value(), i < Keymap::spare_keys()) << i;
}

}  // namespace
