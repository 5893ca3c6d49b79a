#pragma once
// The keymap a Wayland compositor gives its clients' keyboards: the layout the user chose there.
#include <string>

#include "base/result.h"

namespace platform::keys {

// The seat's keymap in the XKB text format; why not when the compositor has no seat with a
// keyboard, or when the keymap is our own virtual keyboard's (a compositor passes on the keymap
// of the keyboard typed on last). `display` is a socket name or path; null: WAYLAND_DISPLAY.
fw::Result<std::string> compositor_keymap(const char* display = nullptr);

// Whether `keymap` (XKB text) is the one our virtual keyboard uploads.
bool is_own_keymap(const std::string& keymap);

}  // namespace platform::keys
