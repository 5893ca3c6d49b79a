// Key synthesis with XTest; the layout is read from the server's XKB map on every use, so a layout
// switched with setxkbmap is seen at once.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/key_synth.h"

namespace platform {
namespace {

constexpr const char* kLog = "platform::key_synth";

// The keysym of a Unicode scalar value: Latin-1 keysyms are the code points themselves, the rest
// use the Unicode keysym range.
KeySym keysym_for(char32_t c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if (c == '\b') return XK_BackSpace;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 | c;
}

class XkbMap {
 public:
  XkbMap(Display* dpy) : desc_(XkbGetMap(dpy, XkbAllClientInfoMask, XkbUseCoreKbd)) {
    XkbStateRec st{};
    if (XkbGetState(dpy, XkbUseCoreKbd, &st) == Success) group_ = st.group;
  }
  ~XkbMap() {
    if (desc_) XkbFreeKeyboard(desc_, 0, True);
  }
  bool ok() const { return desc_ != nullptr; }
  int min() const { return desc_->min_key_code; }
  int max() const { return desc_->max_key_code; }
  int group() const { return group_; }

  // The keysym of `code` at `level` in the active group (groups wrap as the server wraps them).
  KeySym sym(int code, int level) const {
    const int groups = XkbKeyNumGroups(desc_, code);
    if (groups == 0) return NoSymbol;
    const int g = group_ % groups;
    if (level >= XkbKeyGroupWidth(desc_, code, g)) return NoSymbol;
    return XkbKeySymEntry(desc_, code, level, g);
  }
  bool empty(int code) const { return XkbKeyNumSyms(desc_, code) == 0; }

 private:
  XkbDescPtr desc_;
  int group_ = 0;
};

class X11KeySynth final : public KeySynth {
 public:
  X11KeySynth(Display* dpy, std::chrono::milliseconds release_wait) : dpy_(dpy), release_wait_(release_wait) {}
  ~X11KeySynth() override {
    restore_remapped();
    XCloseDisplay(dpy_);
  }

  fw::Result<void> key(SynthKey k, KeyDirection direction) override {
    KeyCode code = 0;
    if (k.name == SynthKey::Name::Raw) {
      code = static_cast<KeyCode>(k.code);
    } else {
      code = XKeysymToKeycode(dpy_, named_sym(k.name));
    }
    if (code == 0) return fw::err("the keyboard has no key for this key");
    if (direction != KeyDirection::Release && held_.empty()) begin_sequence();
    if (direction != KeyDirection::Release) XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    if (direction != KeyDirection::Press) XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    if (direction == KeyDirection::Press) held_.insert(code);
    if (direction == KeyDirection::Release) held_.erase(code);
    if (held_.empty()) end_sequence();
    XSync(dpy_, False);
    return {};
  }

  fw::Result<void> text(const std::string& utf8) override {
    if (!fw::is_valid_utf8(utf8)) return fw::err("the text is not valid UTF-8");
    const std::u32string cps = fw::decode_utf8(utf8);
    auto map = std::make_unique<XkbMap>(dpy_);
    if (!map->ok()) return fw::err("the X server gave no keyboard map");
    const bool own_sequence = held_.empty();
    if (own_sequence) begin_sequence();
    auto r = type(std::move(map), cps);
    if (own_sequence) end_sequence();
    XSync(dpy_, False);
    return r;
  }

  fw::Result<uint16_t> keycode_for_character(char ch) override {
    XkbMap map(dpy_);
    if (!map.ok()) return fw::err("the X server gave no keyboard map");
    const KeySym want = static_cast<KeySym>(static_cast<unsigned char>(ch));
    // Control does not change the level of a letter key: its first level is what Ctrl+key types.
    for (int k = map.min(); k <= map.max(); ++k)
      if (map.sym(k, 0) == want) return static_cast<uint16_t>(k);
    return fw::err("could not map Ctrl+{} in the current keyboard layout", ch);
  }

  fw::Result<bool> modifiers_down() override {
    XkbStateRec st{};
    if (XkbGetState(dpy_, XkbUseCoreKbd, &st) != Success) return fw::err("the X server gave no keyboard state");
    return (st.mods & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask)) != 0;
  }

  // Evdev key codes of the ANSI V and C keys.
  uint16_t ansi_v_keycode() const override { return 55; }
  uint16_t ansi_c_keycode() const override { return 54; }

 private:
  // The keys down now that this engine did not press.
  std::vector<KeyCode> foreign_keys_down() {
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    std::vector<KeyCode> out;
    for (int c = 8; c < 256; ++c)
      if ((keys[c / 8] >> (c % 8)) & 1 && !held_.count(static_cast<KeyCode>(c))) out.push_back(static_cast<KeyCode>(c));
    return out;
  }

  // Before the first key of a sequence: the keys the user still holds (the shortcut that started
  // the paste) are let go first. While a key of a grabbed chord is down, the grabbing client gets
  // every key event, and a held modifier would turn letters into shortcuts. Modifiers still held
  // after `release_wait_` are released for the sequence and pressed again at its end.
  void begin_sequence() {
    const auto deadline = std::chrono::steady_clock::now() + release_wait_;
    std::vector<KeyCode> down = foreign_keys_down();
    while (!down.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      down = foreign_keys_down();
    }
    if (down.empty()) return;
    XModifierKeymap* mods = XGetModifierMapping(dpy_);
    if (!mods) return;
    for (int m = 0; m < 8; ++m) {
      if (m == LockMapIndex) continue;
      for (int k = 0; k < mods->max_keypermod; ++k) {
        const KeyCode code = mods->modifiermap[m * mods->max_keypermod + k];
        if (code != 0 && std::find(down.begin(), down.end(), code) != down.end() &&
            std::find(cleared_.begin(), cleared_.end(), code) == cleared_.end())
          cleared_.push_back(code);
      }
    }
    XFreeModifiermap(mods);
    for (KeyCode code : cleared_) XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    if (!cleared_.empty()) fw::log::debug(kLog, "released {} held modifier keys for the input", cleared_.size());
  }

  void end_sequence() {
    for (KeyCode code : cleared_) XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    cleared_.clear();
  }

  // Characters the layout has no key for go on empty key codes. Clients look a key up when they
  // handle its event, and a toolkit that refetches the map then reads whatever the server holds at
  // that moment, so a temporary symbol stays on its key until the key is needed for another one
  // (or the engine closes): emptying it soon after typing drops characters a busy client reads late.
  fw::Result<void> type(std::unique_ptr<XkbMap> map, const std::u32string& cps) {
    const KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
    std::vector<int> spare = spare_codes(*map);
    size_t next_spare = 0;
    for (char32_t c : cps) {
      const KeySym ks = keysym_for(c);
      int code = 0, level = 0;
      for (int k = map->min(); k <= map->max() && !code; ++k)
        for (int l = 0; l < 2; ++l)
          if (map->sym(k, l) == ks) {
            code = k;
            level = l;
            break;
          }
      if (!code) {
        if (auto it = remapped_.find(ks); it != remapped_.end()) code = it->second;
      }
      if (!code) {
        if (next_spare == spare.size()) {
          if (remapped_.empty())
            return fw::err("the keyboard has no free key to type U+{:04X}", static_cast<uint32_t>(c));
          // Every free key holds a temporary symbol: let clients catch up before reusing them.
          XSync(dpy_, False);
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
          restore_remapped();
          map = std::make_unique<XkbMap>(dpy_);
          if (!map->ok()) return fw::err("the X server gave no keyboard map");
          spare = spare_codes(*map);
          next_spare = 0;
          if (spare.empty()) return fw::err("the keyboard has no free key to type U+{:04X}", static_cast<uint32_t>(c));
        }
        code = spare[next_spare++];
        KeySym syms[2] = {ks, ks};
        XChangeKeyboardMapping(dpy_, code, 2, syms, 1);
        XSync(dpy_, False);
        remapped_[ks] = static_cast<KeyCode>(code);
      }
      if (level == 1 && shift) XTestFakeKeyEvent(dpy_, shift, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, static_cast<KeyCode>(code), True, CurrentTime);
      XTestFakeKeyEvent(dpy_, static_cast<KeyCode>(code), False, CurrentTime);
      if (level == 1 && shift) XTestFakeKeyEvent(dpy_, shift, False, CurrentTime);
      XSync(dpy_, False);
    }
    return {};
  }

  // Empty key codes, highest first.
  static std::vector<int> spare_codes(const XkbMap& map) {
    std::vector<int> spare;
    for (int c = map.max(); c >= map.min(); --c)
      if (map.empty(c)) spare.push_back(c);
    return spare;
  }

  void restore_remapped() {
    for (const auto& [sym, code] : remapped_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy_, code, 2, none, 1);
    }
    XSync(dpy_, False);
    remapped_.clear();
  }

  static KeySym named_sym(SynthKey::Name n) {
    switch (n) {
      case SynthKey::Name::Command:
      case SynthKey::Name::Control: return XK_Control_L;
      case SynthKey::Name::Shift: return XK_Shift_L;
      case SynthKey::Name::Return: return XK_Return;
      case SynthKey::Name::Insert: return XK_Insert;
      case SynthKey::Name::Meta: return XK_Super_L;
      case SynthKey::Name::Raw: break;
    }
    return NoSymbol;
  }

  Display* dpy_;
  std::chrono::milliseconds release_wait_;
  std::set<KeyCode> held_;        // keys pressed here and not yet released
  std::vector<KeyCode> cleared_;  // the user's modifiers released for the current sequence
  std::map<KeySym, KeyCode> remapped_;  // temporary symbols on empty key codes
};

}  // namespace

fw::Result<std::unique_ptr<KeySynth>> make_x11_key_synth(const char* display, std::chrono::milliseconds release_wait) {
  Display* dpy = XOpenDisplay(display);
  if (!dpy) return fw::err("cannot open the X display {}", display ? display : "(DISPLAY)");
  int ev, er, major, minor;
  if (!XTestQueryExtension(dpy, &ev, &er, &major, &minor)) {
    XCloseDisplay(dpy);
    return fw::err("the X server has no XTEST extension");
  }
  int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (!XkbQueryExtension(dpy, nullptr, nullptr, nullptr, &xkb_major, &xkb_minor)) {
    XCloseDisplay(dpy);
    return fw::err("the X server has no XKEYBOARD extension");
  }
  fw::log::debug(kLog, "XTest {}.{} on {}", major, minor, DisplayString(dpy));
  return std::unique_ptr<KeySynth>(std::make_unique<X11KeySynth>(dpy, release_wait));
}

}  // namespace platform
