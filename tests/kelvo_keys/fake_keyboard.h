/*
 * Turns key names into raw events with the modifier state a real server would attach, and injects
 * them into a shared fake source. Names are looked up as keysyms, and those of modifiers also map
 * to a mask bit. The keyboard carries the held mask and the Caps Lock state from one call to the
 * next, so the order of calls matters.
 */
#pragma once
// Drives a fake key-event source like a keyboard: keys by keysym name, with the core modifier
// mask that the X server would report before each event.
#include <map>
#include <memory>
#include <string>

#include "platform/key_events.h"

namespace kelvo::testing {

namespace keys = platform::keys;

// A name outside the table throws std::out_of_range, so a misspelt script fails at once.
inline uint32_t keysym(const std::string& name) {
  static const std::map<std::string, uint32_t> names = {
      {"Control_L", 0xffe3}, {"Control_R", 0xffe4}, {"Shift_L", 0xffe1}, {"Shift_R", 0xffe2},
      {"Alt_L", 0xffe9},     {"Alt_R", 0xffea},     {"Super_L", 0xffeb}, {"Super_R", 0xffec},
      {"space", 0x20},       {"a", 'a'},            {"v", 'v'},          {"Escape", 0xff1b},
      {"F20", 0xffd1},       {"Caps_Lock", 0xffe5}, {"XF86AudioPlay", 0x1008ff14},
  };
  return names.at(name);
}

// Left and right keys share one bit, so the mask alone cannot tell sides apart.
inline uint32_t core_mask(uint32_t sym) {
  switch (sym) {
    case 0xffe3: case 0xffe4: return keys::kControlMask;
    case 0xffe1: case 0xffe2: return keys::kShiftMask;
    case 0xffe9: case 0xffea: return keys::kMod1Mask;
    case 0xffeb: case 0xffec: return keys::kMod4Mask;
    default: return 0;
  }
}

class FakeKeyboard {
 public:
  explicit FakeKeyboard(std::shared_ptr<keys::FakeKeyEventSource> src) : src_(std::move(src)) {}

  void down(const std::string& name) { key(name, true); }
  void up(const std::string& name) { key(name, false); }
  void tap(const std::string& name) {
    down(name);
    up(name);
  }
  // "+Control_L", "-space", ...
  void script(std::initializer_list<const char*> steps) {
    for (std::string s : steps) key(s.substr(1), s[0] == '+');
  }
  void button(uint32_t b, bool down) {
    keys::RawEvent e;
    e.kind = down ? keys::RawKind::ButtonDown : keys::RawKind::ButtonUp;
    e.button = b;
    e.mods = mods_;
    src_->inject(e);
  }
  // Modifiers the server holds without the tap having seen their keys.
  void hold_mask(uint32_t mask) { mods_ |= mask; }

 private:
  void key(const std::string& name, bool down) {
    const uint32_t sym = keysym(name);
    keys::RawEvent e;
    e.kind = down ? keys::RawKind::KeyDown : keys::RawKind::KeyUp;
    e.keysym = sym;
    e.mods = mods_;
    // Toggles on the press only and before the event is filled in, so the press already carries
    // the new state.
    if (sym == 0xffe5 && down) caps_ = !caps_;
    e.caps_locked = caps_;
    src_->inject(e);
    // Updated after the injection, since an event reports the mask from before it: "+Control_L"
    // carries 0 and a following "+space" carries kControlMask.
    const uint32_t m = core_mask(sym);
    mods_ = down ? mods_ | m : mods_ & ~m;
  }
  std::shared_ptr<keys::FakeKeyEventSource> src_;
  uint32_t mods_ = 0;
  bool caps_ = false;
};

}  // namespace kelvo::testing
