// The keys by the keysyms of the X keyboard map (first level, so unshifted, and the keypad with
// Num Lock off). Keys without an entry are never reported.
#include <unordered_map>

#include "kelvo_keys/keyboard_listener.h"

namespace kelvo {
namespace {

struct Row {
  uint32_t keysym;
  Key key;
};

// Order matters here: both lookups below keep the first row they meet for a keysym or a key, so a
// key's first row is the one used to grab it.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = [] {
    std::vector<Row> v;
    // Relies on A to Z being keys 0 to 25: i = 1 pairs 'b' (0x62) with key 1. Capitals need no
    // row, as a first-level keysym is unshifted.
    for (int i = 0; i < 26; ++i) v.push_back({static_cast<uint32_t>('a' + i), static_cast<Key>(i)});
    for (int i = 0; i < 10; ++i)
      v.push_back({static_cast<uint32_t>('0' + i), static_cast<Key>(static_cast<int>(Key::Num0) + i)});
    // 0xffbe is F1 and the codes run on without a gap, so i = 19 gives 0xffd1 for F20. The cast
    // needs F1 to F20 to be consecutive in Key.
    for (int i = 0; i < 20; ++i)  // F21 to F24 are not reported
      v.push_back({0xffbeu + i, static_cast<Key>(static_cast<int>(Key::F1) + i)});
    // A keypad digit appears twice so that it is recognised in either Num Lock state; both rows
    // lead to the same Key.
    const Row fixed[] = {
        {0x0020, Key::Space},         {0xff0d, Key::Return},      {0xff09, Key::Tab},
        {0xff1b, Key::Escape},        {0xff08, Key::Delete},      {0xffff, Key::ForwardDelete},
        {0xff63, Key::Insert},        {0xff50, Key::Home},        {0xff57, Key::End},
        {0xff55, Key::PageUp},        {0xff56, Key::PageDown},    {0xff51, Key::LeftArrow},
        {0xff53, Key::RightArrow},    {0xff52, Key::UpArrow},     {0xff54, Key::DownArrow},
        {0x002d, Key::Minus},         {0x003d, Key::Equal},       {0x005b, Key::LeftBracket},
        {0x005d, Key::RightBracket},  {0x005c, Key::Backslash},   {0x003b, Key::Semicolon},
        {0x0027, Key::Quote},         {0x002c, Key::Comma},       {0x002e, Key::Period},
        {0x002f, Key::Slash},         {0x0060, Key::Grave},       {0x00a7, Key::Section},
        {0x00a5, Key::JisYen},        {0xff30, Key::JisEisu},     {0xff27, Key::JisKana},
        // the keypad digits: Num Lock off first, then on
        {0xff9e, Key::Keypad0},       {0xff9c, Key::Keypad1},     {0xff99, Key::Keypad2},
        {0xff9b, Key::Keypad3},       {0xff96, Key::Keypad4},     {0xff9d, Key::Keypad5},
        {0xff98, Key::Keypad6},       {0xff95, Key::Keypad7},     {0xff97, Key::Keypad8},
        {0xff9a, Key::Keypad9},       {0xff9f, Key::KeypadDecimal},
        {0xffb0, Key::Keypad0},       {0xffb1, Key::Keypad1},     {0xffb2, Key::Keypad2},
        {0xffb3, Key::Keypad3},       {0xffb4, Key::Keypad4},     {0xffb5, Key::Keypad5},
        {0xffb6, Key::Keypad6},       {0xffb7, Key::Keypad7},     {0xffb8, Key::Keypad8},
        {0xffb9, Key::Keypad9},       {0xffae, Key::KeypadDecimal},
        {0xffaa, Key::KeypadMultiply}, {0xffab, Key::KeypadPlus}, {0xff0b, Key::KeypadClear},
        {0xffaf, Key::KeypadDivide},  {0xff8d, Key::KeypadEnter}, {0xffad, Key::KeypadMinus},
        {0xffbd, Key::KeypadEquals},  {0xffac, Key::KeypadComma}, {0xffe5, Key::CapsLock},
        {0xff67, Key::ContextMenu},
    };
    v.insert(v.end(), std::begin(fixed), std::end(fixed));
    return v;
  }();
  return r;
}

}  // namespace

std::optional<Key> key_from_keysym(uint32_t keysym) {
  static const auto map = [] {
    std::unordered_map<uint32_t, Key> m;
    for (const auto& r : rows()) m.emplace(r.keysym, r.key);
    return m;
  }();
  auto it = map.find(keysym);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> keysym_for_key(Key key) {
  static const auto map = [] {
    std::unordered_map<uint8_t, uint32_t> m;
    // emplace ignores the later rows of a key: Keypad0 gives 0xff9e, not 0xffb0. Keys with no row,
    // such as F21 or Pause, give nullopt, and grabs_for then asks for no grab.
    for (const auto& r : rows()) m.emplace(static_cast<uint8_t>(r.key), r.keysym);
    return m;
  }();
  auto it = map.find(static_cast<uint8_t>(key));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The listener asks this before the key table, so a keysym listed here is tracked as a modifier
// and never becomes a Key. Caps Lock (0xffe5) is not listed and goes through the key table
// instead.
std::optional<uint32_t> modifier_flag_from_keysym(uint32_t keysym) {
  switch (keysym) {
    case 0xffe3: return Modifiers::CTRL_LEFT;    // Control_L
    case 0xffe4: return Modifiers::CTRL_RIGHT;   // Control_R
    case 0xffe1: return Modifiers::SHIFT_LEFT;   // Shift_L
    case 0xffe2: return Modifiers::SHIFT_RIGHT;  // Shift_R
    case 0xffe9: return Modifiers::OPT_LEFT;     // Alt_L
    case 0xffea: return Modifiers::OPT_RIGHT;    // Alt_R
    // AltGr shares the flag of the right Alt, so a hotkey cannot tell them apart, and releasing
    // either clears it.
    case 0xfe03: return Modifiers::OPT_RIGHT;    // ISO_Level3_Shift (AltGr)
    case 0xffeb: return Modifiers::CMD_LEFT;     // Super_L
    case 0xffec: return Modifiers::CMD_RIGHT;    // Super_R
    // Meta is folded into the Super sides, in line with hotkey text, where "meta", "win" and
    // "super" name one family.
    case 0xffe7: return Modifiers::CMD_LEFT;     // Meta_L
    case 0xffe8: return Modifiers::CMD_RIGHT;    // Meta_R
    default: return std::nullopt;
  }
}

}  // namespace kelvo
