#pragma once
// The key monitor on the kernel's input devices: the tap over devices already open, for the
// source and for tests that feed it events of their own.
#include <vector>

#include "platform/key_events.h"

namespace platform::keys::evdev {

// A tap reading `struct input_event` records from each of `fds` (taken over, closed with the
// tap). Key and button changes become RawEvents with the keysyms of the layout xkbcommon is
// configured with; all devices share one modifier and lock state, as a seat does. `on_end` runs
// once when every device is gone.
fw::Result<std::unique_ptr<KeyTap>> open_tap(std::vector<int> fds, EventCallback on_event, EndCallback on_end);

}  // namespace platform::keys::evdev
