#pragma once
// The key monitor on the kernel's input devices: the tap over devices already open, for the
// source and for tests that feed it events of their own.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/key_events.h"

namespace platform::keys::evdev {

// A tap reading `struct input_event` records from each of `fds` (taken over, closed with the
// tap). Key and button changes become RawEvents with the keysyms of `keymap` (XKB text), or of
// the layout xkbcommon is configured with when it is empty; all devices share one modifier and
// lock state, as a seat does. `on_end` runs once when every device is gone.
fw::Result<std::unique_ptr<KeyTap>> open_tap(std::vector<int> fds, EventCallback on_event, EndCallback on_end,
                                             const std::string& keymap = {});

// What opening a device node gave: the descriptor of a device to read, or -1 and whether the
// node was there but not readable to the user.
struct OpenedDevice {
  int fd = -1;
  bool unreadable = false;
};
using DeviceOpener = std::function<OpenedDevice(const std::filesystem::path&)>;

// Opens a kernel input device that reports keys or buttons.
OpenedDevice open_key_device(const std::filesystem::path& path);

// A tap as above over the "event*" nodes of `dir` that `opener` takes, and over those that appear
// there later (a keyboard plugged in) or become readable; a device unplugged and plugged in again
// is read again. Its devices all gone, it waits for more: it ends once the folder is gone too.
// Refused, with the reason, when `dir` holds no device to read at the start.
fw::Result<std::unique_ptr<KeyTap>> open_folder_tap(const std::filesystem::path& dir, DeviceOpener opener,
                                                    EventCallback on_event, EndCallback on_end,
                                                    const std::string& keymap = {});

}  // namespace platform::keys::evdev
