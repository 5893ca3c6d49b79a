/*
 * Builds an XKB keymap as text from a list of keys and answers lookups from that same list, so a
 * key code found here is one the text declares. build takes the fixed keys first, gives each
 * missing symbol a free code, sorts the list and only then writes the text. A code from find
 * belongs to the Keymap that gave it: another set of extra symbols can put a different symbol on
 * the same code.
 */
#include "keymap.h"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace platform::wayland {
namespace {

constexpr uint32_t kShift = 0x1, kControl = 0x4, kMod1 = 0x8, kMod4 = 0x40;
constexpr uint32_t kMinCode = 9, kMaxCode = 255;  // what X11 clients (XWayland) can take

struct FixedKey {
  uint32_t evdev;
  // One keysym per level: the plain one first, then the one with Shift.
  std::vector<uint32_t> syms;
  uint32_t modifier = 0;
};

const std::vector<FixedKey>& fixed_keys() {
  static const std::vector<FixedKey> keys = [] {
    std::vector<FixedKey> k = {
        {KEY_LEFTCTRL, {XKB_KEY_Control_L}, kControl}, {KEY_LEFTSHIFT, {XKB_KEY_Shift_L}, kShift},
        {KEY_LEFTALT, {XKB_KEY_Alt_L}, kMod1},         {KEY_LEFTMETA, {XKB_KEY_Super_L}, kMod4},
        {KEY_ENTER, {XKB_KEY_Return}},                 {KEY_INSERT, {XKB_KEY_Insert}},
        {KEY_TAB, {XKB_KEY_Tab}},                      {KEY_BACKSPACE, {XKB_KEY_BackSpace}},
        {KEY_ESC, {XKB_KEY_Escape}},                   {KEY_DELETE, {XKB_KEY_Delete}},
        {KEY_SPACE, {XKB_KEY_space}},
    };
    const std::pair<uint32_t, char> letters[] = {
        {KEY_A, 'a'}, {KEY_B, 'b'}, {KEY_C, 'c'}, {KEY_D, 'd'}, {KEY_E, 'e'}, {KEY_F, 'f'}, {KEY_G, 'g'},
        {KEY_H, 'h'}, {KEY_I, 'i'}, {KEY_J, 'j'}, {KEY_K, 'k'}, {KEY_L, 'l'}, {KEY_M, 'm'}, {KEY_N, 'n'},
        {KEY_O, 'o'}, {KEY_P, 'p'}, {KEY_Q, 'q'}, {KEY_R, 'r'}, {KEY_S, 's'}, {KEY_T, 't'}, {KEY_U, 'u'},
        {KEY_V, 'v'}, {KEY_W, 'w'}, {KEY_X, 'x'}, {KEY_Y, 'y'}, {KEY_Z, 'z'}};
    // Keysyms of ASCII letters equal their character codes, so KEY_A gets 0x61 and, with Shift,
    // 0x41.
    for (auto [code, ch] : letters)
      k.push_back({code, {static_cast<uint32_t>(ch), static_cast<uint32_t>(ch - 'a' + 'A')}});
    const uint32_t digits[] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
    for (int d = 0; d < 10; ++d) k.push_back({digits[d], {static_cast<uint32_t>('0' + d)}});
    return k;
  }();
  return keys;
}

std::string sym_name(uint32_t sym) {
  char buf[64];
  // A keysym that yields no name is written as a hex number, so its place in the symbols list is
  // never blank.
  if (xkb_keysym_get_name(sym, buf, sizeof buf) <= 0) return fmt::format("0x{:08x}", sym);
  return buf;
}

}  // namespace

uint32_t keysym_for(char32_t c) {
  if (c == '\n' || c == '\r') return XKB_KEY_Return;
  if (c == '\t') return XKB_KEY_Tab;
  if (c == '\b') return XKB_KEY_BackSpace;
  // Gives 0 for a character without a keysym; the callers that type text test for it.
  return xkb_utf32_to_keysym(static_cast<uint32_t>(c));
}

// Codes 9 to 255 are 247, less the 47 fixed keys, which leaves 200.
size_t Keymap::spare_keys() { return kMaxCode - kMinCode + 1 - fixed_keys().size(); }

Keymap Keymap::build(const std::vector<uint32_t>& extra) {
  Keymap m;
  std::set<uint32_t> used;
  for (const auto& f : fixed_keys()) {
    m.keys_.push_back({f.evdev + 8, f.syms, f.modifier});
    used.insert(f.evdev + 8);
  }
  uint32_t next = kMinCode;
  for (uint32_t sym : extra) {
    // Keys added earlier in this loop are found too, so a symbol repeated in `extra` takes one
    // key.
    if (m.find(sym)) continue;
    while (next <= kMaxCode && used.count(next)) ++next;
    // With no code left, the symbols not yet placed get no key and find returns nothing for them.
    if (next > kMaxCode) break;
    m.keys_.push_back({next, {sym}, 0});
    used.insert(next);
  }
  // Extra keys were appended after the fixed ones although their codes lie between them: the first
  // gets 20, since 9 is Escape and 10 to 19 are the digits.
  std::sort(m.keys_.begin(), m.keys_.end(), [](const Key& a, const Key& b) { return a.code < b.code; });

  std::string t = "xkb_keymap {\nxkb_keycodes \"tivok\" {\n  minimum = 8;\n  maximum = 255;\n";
  for (const auto& k : m.keys_) t += fmt::format("  <K{0}> = {0};\n", k.code);
  t += "};\n";
  t += "xkb_types \"tivok\" {\n"
       "  type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
       "  type \"TWO_LEVEL\" { modifiers = Shift; map[Shift] = Level2; level_name[Level1] = \"Base\";"
       " level_name[Level2] = \"Shift\"; };\n"
       "};\n";
  // modMapMods takes the modifier from the modifier_map lines written below, so one action serves
  // Shift, Control, Alt and Super keys alike.
  t += "xkb_compatibility \"tivok\" {\n"
       "  virtual_modifiers Alt,Super;\n"
       "  interpret Alt_L+AnyOf(all) { virtualModifier = Alt; action = SetMods(modifiers = modMapMods, clearLocks); };\n"
       "  interpret Super_L+AnyOf(all) { virtualModifier = Super; action = SetMods(modifiers = modMapMods, clearLocks); };\n"
       "  interpret Any+AnyOf(all) { action = SetMods(modifiers = modMapMods, clearLocks); };\n"
       "};\n";
  t += "xkb_symbols \"tivok\" {\n";
  for (const auto& k : m.keys_) {
    std::string syms;
    for (uint32_t s : k.syms) syms += (syms.empty() ? "" : ", ") + sym_name(s);
    // A key with one symbol ignores Shift: a digit key gives its digit either way, and '!' needs
    // an extra key.
    t += fmt::format("  key <K{}> {{ type = \"{}\", symbols[Group1] = [ {} ] }};\n", k.code,
                     k.syms.size() > 1 ? "TWO_LEVEL" : "ONE_LEVEL", syms);
  }
  const std::pair<uint32_t, const char*> mod_names[] = {
      {kShift, "Shift"}, {kControl, "Control"}, {kMod1, "Mod1"}, {kMod4, "Mod4"}};
  for (const auto& k : m.keys_)
    for (auto [bit, name] : mod_names)
      if (k.modifier == bit) t += fmt::format("  modifier_map {} {{ <K{}> }};\n", name, k.code);
  t += "};\n};\n";
  m.text_ = std::move(t);
  return m;
}

// For 'A' this gives code 38 at level 1. On equal levels the strict comparison keeps the first
// match, which is the lowest code once the list is sorted.
std::optional<KeyLevel> Keymap::find(uint32_t keysym) const {
  std::optional<KeyLevel> best;
  for (const auto& k : keys_)
    for (size_t l = 0; l < k.syms.size(); ++l)
      if (k.syms[l] == keysym && (!best || static_cast<int>(l) < best->level))
        best = KeyLevel{k.code, static_cast<int>(l)};
  return best;
}

uint32_t Keymap::modifier_of(uint32_t code) const {
  for (const auto& k : keys_)
    if (k.code == code) return k.modifier;
  return 0;
}

}  // namespace platform::wayland
