// Names, display names and aliases of every key.
#include "key_table.h"

#include <array>
#include <string>

namespace kelvo {
namespace {

// Rows are found by the numeric value of Key, so the calls below must follow the enum's order and
// number exactly kKeyCount. A key added in the middle needs the same place in the enum, or every
// later name shifts by one; a surplus call would write past the array, as `add` does not check.
std::array<KeyRow, kKeyCount> build_rows() {
  std::array<KeyRow, kKeyCount> rows{};
  size_t i = 0;
  auto add = [&](std::string name, std::string display, std::vector<std::string> aliases) {
    rows[i++] = KeyRow{std::move(name), std::move(display), std::move(aliases)};
  };
  // 'A' is row 0 and 'Z' row 25, the same 26 values the keysym table counts through from 'a'.
  for (char c = 'A'; c <= 'Z'; ++c) {
    std::string up(1, c), low(1, static_cast<char>(c - 'A' + 'a'));
    add(up, up, {low});
  }
  for (char c = '0'; c <= '9'; ++c) {
    std::string d(1, c);
    // For '5' the row is name "Num5", display "5", aliases "5" and "num5". The keypad digits have
    // rows of their own, so a bare "5" never means the keypad.
    add("Num" + d, d, {d, "num" + d});
  }
  add("PlayPause", "PlayPause", {"playpause"});
  add("Stop", "Stop", {"stop"});
  add("PrevTrack", "PrevTrack", {"prevtrack"});
  add("NextTrack", "NextTrack", {"nexttrack"});
  for (int n = 1; n <= 24; ++n) {
    std::string f = "F" + std::to_string(n);
    add(f, f, {"f" + std::to_string(n)});
  }
  add("Space", "Space", {"space"});
  add("Return", "Return", {"return", "enter"});
  add("Tab", "Tab", {"tab"});
  add("Escape", "Escape", {"escape", "esc"});
  // "delete" is the key also called backspace; the short "del" belongs to ForwardDelete on the
  // next row.
  add("Delete", "Delete", {"delete", "backspace"});
  add("ForwardDelete", "ForwardDelete", {"forwarddelete", "del"});
  add("Insert", "Insert", {"insert", "ins"});
  add("Pause", "Pause", {"pause", "break"});
  add("Home", "Home", {"home"});
  add("End", "End", {"end"});
  add("PageUp", "PageUp", {"pageup"});
  add("PageDown", "PageDown", {"pagedown"});
  add("LeftArrow", "Left", {"left", "leftarrow"});
  add("RightArrow", "Right", {"right", "rightarrow"});
  add("UpArrow", "Up", {"up", "uparrow"});
  add("DownArrow", "Down", {"down", "downarrow"});
  add("Minus", "-", {"-", "minus"});
  add("Equal", "=", {"=", "equal", "equals"});
  add("LeftBracket", "[", {"[", "leftbracket"});
  add("RightBracket", "]", {"]", "rightbracket"});
  add("Backslash", "\\", {"\\", "backslash"});
  add("Semicolon", ";", {";", "semicolon"});
  add("Quote", "'", {"'", "quote"});
  add("Comma", ",", {",", "comma"});
  add("Period", ".", {".", "period"});
  add("Slash", "/", {"/", "slash"});
  add("Grave", "`", {"`", "grave", "backtick"});
  add("Section", "§", {"§", "section"});
  add("JisYen", "¥", {"¥", "yen", "jisyen"});
  add("JisUnderscore", "JisUnderscore", {"jisunderscore"});
  add("JisEisu", "Eisu", {"eisu", "英数", "jiseisu"});
  add("JisKana", "Kana", {"kana", "かな", "jiskana"});
  for (char c = '0'; c <= '9'; ++c) {
    std::string n = std::string("Keypad") + c;
    add(n, n, {std::string("keypad") + c});
  }
  add("KeypadDecimal", "KeypadDecimal", {"keypaddecimal", "keypad."});
  add("KeypadMultiply", "KeypadMultiply", {"keypadmultiply", "keypad*"});
  // No "keypad+" here, unlike the symbol aliases of its neighbours: parse_hotkey splits at every
  // plus, so such an alias could not be reached.
  add("KeypadPlus", "KeypadPlus", {"keypadplus"});
  add("KeypadClear", "KeypadClear", {"keypadclear"});
  add("KeypadDivide", "KeypadDivide", {"keypaddivide", "keypad/"});
  add("KeypadEnter", "KeypadEnter", {"keypadenter"});
  add("KeypadMinus", "KeypadMinus", {"keypadminus", "keypad-"});
  add("KeypadEquals", "KeypadEquals", {"keypadequals", "keypad="});
  add("KeypadComma", "KeypadComma", {"keypadcomma", "keypad,"});
  add("CapsLock", "CapsLock", {"capslock", "caps"});
  add("ScrollLock", "ScrollLock", {"scrolllock", "scroll"});
  add("NumLock", "NumLock", {"numlock"});
  add("PrintScreen", "PrintScreen", {"printscreen", "prtsc", "sysrq"});
  add("ContextMenu", "ContextMenu", {"contextmenu", "apps", "menu", "application"});
  add("Dictation", "Dictation", {"dictation", "globe", "voice"});
  // The mouse buttons must stay the last rows, since is_mouse_key takes everything from MouseLeft
  // upwards.
  add("MouseLeft", "MouseLeft", {"mouseleft", "lmb", "mouse1", "leftclick"});
  add("MouseRight", "MouseRight", {"mouseright", "rmb", "mouse2", "rightclick"});
  add("MouseMiddle", "MouseMiddle", {"mousemiddle", "mmb", "mouse3", "middleclick"});
  add("MouseX1", "MouseX1", {"mousex1", "back", "mouse4", "xbutton1"});
  add("MouseX2", "MouseX2", {"mousex2", "mouse5", "forward", "xbutton2"});
  return rows;
}

}  // namespace

const std::array<KeyRow, kKeyCount>& key_rows() {
  static const auto rows = build_rows();
  return rows;
}

const std::unordered_map<std::string, Key>& key_aliases() {
  static const auto map = [] {
    std::unordered_map<std::string, Key> m;
    const auto& rows = key_rows();
    // Aliases have to be lower-case, free of '+' and distinct from the modifier names, which
    // parse_hotkey tries first. If two rows shared one, emplace would leave it with the earlier
    // row.
    for (size_t i = 0; i < rows.size(); ++i)
      for (const auto& a : rows[i].aliases) m.emplace(a, static_cast<Key>(i));
    return m;
  }();
  return map;
}

// The view points into the static table, so callers may keep it without copying. The index is not
// checked: `key` must be a real enumerator.
std::string_view key_name(Key key) { return key_rows()[static_cast<size_t>(key)].name; }
std::string_view key_display(Key key) { return key_rows()[static_cast<size_t>(key)].display; }
bool is_mouse_key(Key key) { return key >= Key::MouseLeft; }

}  // namespace kelvo
