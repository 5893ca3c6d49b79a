#pragma once
// The keymaps the virtual keyboard uploads: a fixed set of keys at their usual evdev positions
// (modifiers, Return, Insert, the letters and digits) and, for typing, one more key for each symbol
// a text needs that those keys do not have.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::wayland {

// The keysym that types the Unicode scalar value `c` (Return for a line break).
uint32_t keysym_for(char32_t c);

struct KeyLevel {
  uint32_t code = 0;  // xkb key code (evdev code + 8)
  int level = 0;      // 0 plain, 1 with Shift
  bool operator==(const KeyLevel&) const = default;
};

class Keymap {
 public:
  // The fixed keys plus one key for each keysym of `extra` that they lack; at most spare_keys()
  // keys can be added.
  static Keymap build(const std::vector<uint32_t>& extra = {});
  static size_t spare_keys();

  // The keymap in the XKB text format, as the compositor compiles it.
  const std::string& text() const { return text_; }
  // The key that types `keysym`, on its lowest level.
  std::optional<KeyLevel> find(uint32_t keysym) const;
  // The real modifier mask (Shift 0x1, Control 0x4, Mod1 0x8, Mod4 0x40) that `code` sets; 0 for
  // an ordinary key.
  uint32_t modifier_of(uint32_t code) const;

 private:
  struct Key {
    uint32_t code;
    std::vector<uint32_t> syms;
    uint32_t modifier;
  };
  std::vector<Key> keys_;
  std::string text_;
};

}  // namespace platform::wayland
