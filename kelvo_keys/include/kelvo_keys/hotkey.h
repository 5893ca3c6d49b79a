#pragma once
// The key monitor's value model: modifier sets with sides, the keys it knows, hotkeys, their
// canonical binding text and display forms, and the matching of required against held modifiers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kelvo {

struct Modifiers {
  static constexpr uint32_t CMD_LEFT = 0x001;
  static constexpr uint32_t SHIFT_LEFT = 0x002;
  static constexpr uint32_t CTRL_LEFT = 0x004;
  static constexpr uint32_t OPT_LEFT = 0x008;
  static constexpr uint32_t FN = 0x010;
  static constexpr uint32_t CMD_RIGHT = 0x020;
  static constexpr uint32_t SHIFT_RIGHT = 0x040;
  static constexpr uint32_t CTRL_RIGHT = 0x080;
  static constexpr uint32_t OPT_RIGHT = 0x100;
  static constexpr uint32_t CMD = CMD_LEFT | CMD_RIGHT;
  static constexpr uint32_t SHIFT = SHIFT_LEFT | SHIFT_RIGHT;
  static constexpr uint32_t CTRL = CTRL_LEFT | CTRL_RIGHT;
  static constexpr uint32_t OPT = OPT_LEFT | OPT_RIGHT;
  static constexpr uint32_t ALL = CMD | SHIFT | CTRL | OPT | FN;

  uint32_t bits = 0;

  constexpr Modifiers() = default;
  constexpr explicit Modifiers(uint32_t b) : bits(b) {}
  constexpr bool empty() const { return bits == 0; }
  constexpr bool has(uint32_t flags) const { return (bits & flags) == flags; }
  constexpr bool any(uint32_t flags) const { return (bits & flags) != 0; }
  constexpr Modifiers operator|(Modifiers o) const { return Modifiers(bits | o.bits); }
  constexpr bool operator==(const Modifiers&) const = default;

  // "Ctrl", "CtrlLeft", ... in the order Control, Option, Shift, Command, then "Fn", joined by "+".
  std::string fmt() const;
  // Type name with the flag names, for log lines.
  std::string debug() const;
};

// The 126 keys, stored as their index; 255 stands for no key where a byte is stored.
enum class Key : uint8_t {
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  PlayPause, Stop, PrevTrack, NextTrack,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Space, Return, Tab, Escape, Delete, ForwardDelete, Insert, Pause, Home, End, PageUp, PageDown,
  LeftArrow, RightArrow, UpArrow, DownArrow,
  Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash, Grave, Section,
  JisYen, JisUnderscore, JisEisu, JisKana,
  Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
  KeypadDecimal, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter, KeypadMinus, KeypadEquals,
  KeypadComma,
  CapsLock, ScrollLock, NumLock, PrintScreen, ContextMenu, Dictation,
  MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
};
constexpr size_t kKeyCount = 126;
constexpr uint8_t kNoKeyByte = 255;

// The value's name ("LeftArrow"), also its debug form.
std::string_view key_name(Key key);
// What Key::fmt prints ("Left", "Space", "-", "§").
std::string_view key_display(Key key);
bool is_mouse_key(Key key);

struct Hotkey {
  Modifiers modifiers;
  std::optional<Key> key;
  bool operator==(const Hotkey&) const = default;
  bool empty() const { return modifiers.empty() && !key; }
  // "CtrlLeft+Opt+Space", "Fn", "Space", "(none)".
  std::string fmt() const;
  // "Hotkey { modifiers: Modifiers(CTRL_LEFT | OPT), key: Some(Space) }".
  std::string debug() const;
};

struct HotkeyId {
  uint32_t value = 0;
  bool operator==(const HotkeyId&) const = default;
  auto operator<=>(const HotkeyId&) const = default;
  // "HotkeyId(3)".
  std::string debug() const;
};

enum class HotkeyErrorKind {
  Io,
  AccessibilityNotGranted,
  EventTapCreation,
  RunLoopSource,
  NotFound,
  AlreadyRegistered,
  EventLoopNotRunning,
  Timeout,
  RecordingFailed,
  Platform,
  EmptyHotkey,
  InvalidFormat,
  UnknownKey,
  UnknownModifier,
  MutexPoisoned,
  HeldElsewhere,  // another client of the desktop has the chord; `detail` names it
};

struct HotkeyError {
  HotkeyErrorKind kind;
  std::string detail;  // the text the variant carries, if any
  HotkeyId id;         // NotFound only
  std::string message() const;
};

// A value or a HotkeyError.
template <class T>
class HotkeyResult {
 public:
  HotkeyResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  HotkeyResult(HotkeyError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT(implicit)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const HotkeyError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, HotkeyError> v_;
};

template <>
class HotkeyResult<void> {
 public:
  HotkeyResult() = default;
  HotkeyResult(HotkeyError e) : e_(std::move(e)) {}  // NOLINT(implicit)
  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  const HotkeyError& error() const { return *e_; }

 private:
  std::optional<HotkeyError> e_;
};

HotkeyResult<Hotkey> parse_hotkey(std::string_view text);
// Canonical, lower-case binding text ("ctrl_left+option+space"); empty for no modifiers and no key.
std::string hotkey_to_binding_string(Modifiers modifiers, std::optional<Key> key);
// Whether the held modifiers satisfy the required ones, family by family, with the Fn bit equal.
bool modifiers_match(Modifiers required, Modifiers actual);

}  // namespace kelvo

template <>
struct std::hash<kelvo::Hotkey> {
  size_t operator()(const kelvo::Hotkey& h) const noexcept {
    return std::hash<uint32_t>()(h.modifiers.bits * 257u + (h.key ? static_cast<uint32_t>(*h.key) : 255u));
  }
};
template <>
struct std::hash<kelvo::HotkeyId> {
  size_t operator()(const kelvo::HotkeyId& id) const noexcept { return std::hash<uint32_t>()(id.value); }
};
