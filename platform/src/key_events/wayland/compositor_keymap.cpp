#include "key_events/wayland/compositor_keymap.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>

namespace platform::keys {
namespace {

struct Seat {
  wl_seat* seat = nullptr;
  uint32_t caps = 0;
  std::string keymap;
  bool keymap_sent = false;
};

const wl_seat_listener kSeatListener = {
    [](void* data, wl_seat*, uint32_t caps) { static_cast<Seat*>(data)->caps = caps; },
    [](void*, wl_seat*, const char*) {},
};

const wl_keyboard_listener kKeyboardListener = {
    [](void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
      auto* s = static_cast<Seat*>(data);
      s->keymap_sent = true;
      if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
          const char* text = static_cast<const char*>(map);
          s->keymap.assign(text, strnlen(text, size));
          munmap(map, size);
        }
      }
      close(fd);
    },
    [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
    [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void*, wl_keyboard*, int32_t, int32_t) {},
};

}  // namespace

bool is_own_keymap(const std::string& keymap) { return keymap.find("xkb_keycodes \"tivok\"") != std::string::npos; }

fw::Result<std::string> compositor_keymap(const char* display) {
  wl_display* dpy = wl_display_connect(display);
  if (!dpy) return fw::err("no Wayland display");
  Seat seat;
  wl_registry* registry = wl_display_get_registry(dpy);
  static const wl_registry_listener registry_listener = {
      [](void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
        auto* s = static_cast<Seat*>(data);
        if (std::strcmp(iface, wl_seat_interface.name) == 0 && !s->seat) {
          s->seat = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, std::min(version, 4u)));
          wl_seat_add_listener(s->seat, &kSeatListener, s);
        }
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry_add_listener(registry, &registry_listener, &seat);
  // The globals, then the seat's capabilities, then the keyboard's keymap: one round each.
  wl_display_roundtrip(dpy);
  wl_display_roundtrip(dpy);
  wl_keyboard* keyboard = nullptr;
  if (seat.seat && (seat.caps & WL_SEAT_CAPABILITY_KEYBOARD)) {
    keyboard = wl_seat_get_keyboard(seat.seat);
    wl_keyboard_add_listener(keyboard, &kKeyboardListener, &seat);
    wl_display_roundtrip(dpy);
  }
  const bool had_seat = seat.seat != nullptr;
  if (keyboard) {
    if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
      wl_keyboard_release(keyboard);
    else
      wl_keyboard_destroy(keyboard);
  }
  if (seat.seat) wl_seat_destroy(seat.seat);
  wl_registry_destroy(registry);
  wl_display_roundtrip(dpy);
  wl_display_disconnect(dpy);
  if (!had_seat) return fw::err("the Wayland compositor has no seat");
  if (!keyboard) return fw::err("the Wayland seat has no keyboard");
  if (seat.keymap.empty()) return fw::err("the Wayland seat's keyboard has no keymap");
  if (is_own_keymap(seat.keymap)) return fw::err("the Wayland seat's keymap is our own virtual keyboard's");
  return seat.keymap;
}

}  // namespace platform::keys
