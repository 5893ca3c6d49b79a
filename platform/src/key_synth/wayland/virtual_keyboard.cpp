// Key synthesis through the compositor's virtual-keyboard protocol. The keyboard carries a keymap
// of our own: the paste chords use its fixed keys, and typing uploads a keymap that has a key for
// every symbol of the text, so no layout of the user's is involved.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "base/log.h"
#include "base/utf8.h"
#include "keymap.h"
#include "platform/key_synth.h"

namespace platform {
namespace {

constexpr const char* kLog = "platform::key_synth";

// The part of zwp_virtual_keyboard_unstable_v1 we use, declared here: Debian ships no XML file of
// it for wayland-scanner. The Wayland key tests run every request against a real compositor.
namespace vk {
const wl_interface* const kNoTypes[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
extern const wl_interface keyboard_interface;
const wl_interface* const kCreateTypes[] = {&wl_seat_interface, &keyboard_interface};
const wl_message kManagerRequests[] = {{"create_virtual_keyboard", "on", const_cast<const wl_interface**>(kCreateTypes)}};
const wl_message kKeyboardRequests[] = {
    {"keymap", "uhu", const_cast<const wl_interface**>(kNoTypes)},
    {"key", "uuu", const_cast<const wl_interface**>(kNoTypes)},
    {"modifiers", "uuuuu", const_cast<const wl_interface**>(kNoTypes)},
    {"destroy", "", const_cast<const wl_interface**>(kNoTypes)},
};
const wl_interface manager_interface = {"zwp_virtual_keyboard_manager_v1", 1, 1, kManagerRequests, 0, nullptr};
const wl_interface keyboard_interface = {"zwp_virtual_keyboard_v1", 1, 4, kKeyboardRequests, 0, nullptr};
enum : uint32_t { kCreate = 0 };
enum : uint32_t { kKeymap = 0, kKey = 1, kModifiers = 2, kDestroy = 3 };
constexpr uint32_t kFormatXkbV1 = 1;
}  // namespace vk

class VirtualKeyboardSynth final : public KeySynth {
 public:
  explicit VirtualKeyboardSynth(wl_display* dpy) : dpy_(dpy) {}

  fw::Result<void> connect() {
    registry_ = wl_display_get_registry(dpy_);
    static const wl_registry_listener listener = {
        [](void* self, wl_registry* reg, uint32_t name, const char* iface, uint32_t) {
          auto* s = static_cast<VirtualKeyboardSynth*>(self);
          if (std::strcmp(iface, vk::manager_interface.name) == 0 && !s->manager_)
            s->manager_ = static_cast<wl_proxy*>(wl_registry_bind(reg, name, &vk::manager_interface, 1));
          else if (std::strcmp(iface, wl_seat_interface.name) == 0 && !s->seat_)
            s->seat_ = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry_, &listener, this);
    if (wl_display_roundtrip(dpy_) < 0) return fw::err("the Wayland compositor did not answer");
    if (!manager_)
      return fw::err("{}: the Wayland compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)",
                     kCannotPasteHere);
    if (!seat_) return fw::err("{}: the Wayland compositor has no seat", kCannotPasteHere);
    keyboard_ = wl_proxy_marshal_flags(manager_, vk::kCreate, &vk::keyboard_interface, 1, 0, seat_, nullptr);
    if (auto r = upload(wayland::Keymap::build()); !r) return r;
    return flush();
  }

  ~VirtualKeyboardSynth() override {
    if (keyboard_) {
      for (uint32_t code : std::set<uint32_t>(held_)) send_key(code, false);
      wl_proxy_marshal_flags(keyboard_, vk::kDestroy, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
    }
    if (manager_) wl_proxy_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_roundtrip(dpy_);
    wl_display_disconnect(dpy_);
  }

  fw::Result<void> key(SynthKey k, KeyDirection direction) override {
    uint32_t code = k.code;
    if (k.name != SynthKey::Name::Raw) {
      auto found = keymap_.find(named_sym(k.name));
      if (!found) return fw::err("the keyboard has no key for this key");
      code = found->code;
    }
    if (code < 8) return fw::err("the keyboard has no key for this key");
    if (direction != KeyDirection::Release) send_key(code, true);
    if (direction != KeyDirection::Press) send_key(code, false);
    return flush();
  }

  fw::Result<void> text(const std::string& utf8) override {
    if (!fw::is_valid_utf8(utf8)) return fw::err("the text is not valid UTF-8");
    const std::u32string cps = fw::decode_utf8(utf8);
    // A keymap has room for so many symbols; a longer mix of them is typed in parts.
    size_t i = 0;
    while (i < cps.size()) {
      std::vector<uint32_t> extra;
      std::set<uint32_t> seen;
      const wayland::Keymap base = wayland::Keymap::build();
      size_t end = i;
      for (; end < cps.size(); ++end) {
        const uint32_t sym = wayland::keysym_for(cps[end]);
        if (sym == 0) return fw::err("no key can type U+{:04X}", static_cast<uint32_t>(cps[end]));
        if (base.find(sym) || seen.count(sym)) continue;
        if (extra.size() == wayland::Keymap::spare_keys()) break;
        seen.insert(sym);
        extra.push_back(sym);
      }
      if (auto r = upload(wayland::Keymap::build(extra)); !r) return r;
      const uint32_t shift = keymap_.find(named_sym(SynthKey::Name::Shift))->code;
      for (; i < end; ++i) {
        const auto at = keymap_.find(wayland::keysym_for(cps[i]));
        if (!at) return fw::err("no key can type U+{:04X}", static_cast<uint32_t>(cps[i]));
        const bool shifted = at->level == 1 && !held_.count(shift);
        if (shifted) send_key(shift, true);
        send_key(at->code, true);
        send_key(at->code, false);
        if (shifted) send_key(shift, false);
      }
      if (auto r = flush(); !r) return r;
    }
    return {};
  }

  fw::Result<uint16_t> keycode_for_character(char ch) override {
    // The keymap is ours: the letter keys sit where the US layout has them.
    const auto at = wayland::Keymap::build().find(static_cast<unsigned char>(ch));
    if (!at || at->level != 0) return fw::err("could not map Ctrl+{} in the current keyboard layout", ch);
    return static_cast<uint16_t>(at->code);
  }

  // Clients see no other keyboard's state on Wayland: only the keys this engine holds count.
  fw::Result<bool> modifiers_down() override { return mods_ != 0; }

  // The evdev positions of the ANSI V and C keys, as xkb key codes.
  uint16_t ansi_v_keycode() const override { return 55; }
  uint16_t ansi_c_keycode() const override { return 54; }

 private:
  static uint32_t named_sym(SynthKey::Name n) {
    switch (n) {
      case SynthKey::Name::Command:
      case SynthKey::Name::Control: return XKB_KEY_Control_L;
      case SynthKey::Name::Shift: return XKB_KEY_Shift_L;
      case SynthKey::Name::Return: return XKB_KEY_Return;
      case SynthKey::Name::Insert: return XKB_KEY_Insert;
      case SynthKey::Name::Meta: return XKB_KEY_Super_L;
      case SynthKey::Name::Raw: break;
    }
    return 0;
  }

  fw::Result<void> upload(wayland::Keymap map) {
    if (map.text() == keymap_.text()) return {};
    const std::string& text = map.text();
    const int fd = memfd_create("tivok-keymap", MFD_CLOEXEC);
    if (fd < 0) return fw::err("cannot create the keymap file: {}", std::strerror(errno));
    // The compositor maps the file and reads the keymap up to its terminating zero.
    const size_t size = text.size() + 1;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = write(fd, text.c_str() + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fd);
        return fw::err("cannot write the keymap file: {}", std::strerror(errno));
      }
      done += static_cast<size_t>(n);
    }
    wl_proxy_marshal_flags(keyboard_, vk::kKeymap, nullptr, 1, 0, vk::kFormatXkbV1, fd, static_cast<uint32_t>(size));
    close(fd);
    keymap_ = std::move(map);
    return {};
  }

  void send_key(uint32_t code, bool down) {
    wl_proxy_marshal_flags(keyboard_, vk::kKey, nullptr, 1, 0, now_ms(), code - 8, down ? 1u : 0u);
    if (down) held_.insert(code);
    else held_.erase(code);
    const uint32_t mod = keymap_.modifier_of(code);
    if (mod == 0) return;
    uint32_t mods = 0;
    for (uint32_t c : held_) mods |= keymap_.modifier_of(c);
    if (mods == mods_) return;
    mods_ = mods;
    wl_proxy_marshal_flags(keyboard_, vk::kModifiers, nullptr, 1, 0, mods_, 0u, 0u, 0u);
  }

  // Returns once the compositor has handled every request: the keys are on their way to the client.
  fw::Result<void> flush() {
    if (wl_display_roundtrip(dpy_) < 0) {
      const int code = wl_display_get_error(dpy_);
      return fw::err("the Wayland compositor refused the virtual keyboard ({})", std::strerror(code));
    }
    return {};
  }

  static uint32_t now_ms() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }

  wl_display* dpy_;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_proxy* manager_ = nullptr;
  wl_proxy* keyboard_ = nullptr;
  wayland::Keymap keymap_;
  std::set<uint32_t> held_;  // key codes pressed here and not yet released
  uint32_t mods_ = 0;
};

}  // namespace

fw::Result<std::unique_ptr<KeySynth>> make_wayland_key_synth(const char* display) {
  wl_display* dpy = wl_display_connect(display);
  if (!dpy)
    return fw::err("{}: cannot connect to the Wayland display {}", kCannotPasteHere,
                   display ? display : "(WAYLAND_DISPLAY)");
  auto synth = std::make_unique<VirtualKeyboardSynth>(dpy);
  if (auto r = synth->connect(); !r) return fw::err(r.error());
  fw::log::debug(kLog, "virtual keyboard on {}", display ? display : "(WAYLAND_DISPLAY)");
  return std::unique_ptr<KeySynth>(std::move(synth));
}

}  // namespace platform
