// The key monitor on the kernel's input devices: records written into pipes as devices would
// write them become the raw events of the tap (one modifier state across devices, first-level
// keysyms, buttons, Caps Lock); a folder without a readable device is refused with the reason;
// and, where /dev/uinput is writable, a virtual keyboard of the kernel is heard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "key_events/wayland/evdev.h"
#include "platform/key_events.h"
#include "support/temp_dir.h"

namespace {

using platform::keys::RawEvent;
using platform::keys::RawKind;
namespace keys = platform::keys;

struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RawEvent> events;
  bool ended = false;
  keys::EventCallback on_event() {
    return [this](const RawEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
      cv.notify_all();
    };
  }
  keys::EndCallback on_end() {
    return [this] {
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_all();
    };
  }
  bool wait(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return events.size() >= n; });
  }
  bool wait_ended() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended; });
  }
};

// One record, as the kernel writes it, and the report that ends each frame.
void put(int fd, uint16_t type, uint16_t code, int32_t value) {
  input_event e{};
  e.type = type;
  e.code = code;
  e.value = value;
  ASSERT_EQ(write(fd, &e, sizeof e), static_cast<ssize_t>(sizeof e));
}
void key(int fd, uint16_t code, int32_t value) {
  put(fd, EV_KEY, code, value);
  put(fd, EV_SYN, SYN_REPORT, 0);
}

struct Expected {
  RawKind kind;
  uint32_t keysym, button, mods;
  bool caps;
};

TEST(EvdevKeyEvents, DeviceRecordsBecomeRawEvents) {
  setenv("XKB_DEFAULT_LAYOUT", "us", 1);
  int keyboard[2], mouse[2];
  ASSERT_EQ(pipe(keyboard), 0);
  ASSERT_EQ(pipe(mouse), 0);
  Heard heard;
  auto tap = keys::evdev::open_tap({keyboard[0], mouse[0]}, heard.on_event(), heard.on_end());
  ASSERT_TRUE(tap.ok()) << tap.error();
  key(keyboard[1], KEY_LEFTCTRL, 1);
  key(keyboard[1], KEY_LEFTCTRL, 2);  // autorepeat: nothing
  // Devices are read in no order among each other: each one's turn waits for the other's.
  ASSERT_TRUE(heard.wait(1));
  key(mouse[1], BTN_SIDE, 1);  // another device sees the same Control
  key(mouse[1], BTN_SIDE, 0);
  ASSERT_TRUE(heard.wait(3));
  key(keyboard[1], KEY_SPACE, 1);
  key(keyboard[1], KEY_SPACE, 0);
  key(keyboard[1], KEY_LEFTCTRL, 0);
  key(keyboard[1], KEY_CAPSLOCK, 1);
  key(keyboard[1], KEY_CAPSLOCK, 0);
  // Half a record first: the rest follows in the next write.
  input_event half{};
  half.type = EV_KEY;
  half.code = KEY_A;
  half.value = 1;
  ASSERT_EQ(write(keyboard[1], &half, 10), 10);
  ASSERT_EQ(write(keyboard[1], reinterpret_cast<char*>(&half) + 10, sizeof half - 10),
            static_cast<ssize_t>(sizeof half - 10));
  key(keyboard[1], KEY_A, 0);
  const Expected expected[] = {
      {RawKind::KeyDown, XKB_KEY_Control_L, 0, 0, false},
      {RawKind::ButtonDown, 0, 8, keys::kControlMask, false},
      {RawKind::ButtonUp, 0, 8, keys::kControlMask, false},
      {RawKind::KeyDown, XKB_KEY_space, 0, keys::kControlMask, false},
      {RawKind::KeyUp, XKB_KEY_space, 0, keys::kControlMask, false},
      {RawKind::KeyUp, XKB_KEY_Control_L, 0, keys::kControlMask, false},
      {RawKind::KeyDown, XKB_KEY_Caps_Lock, 0, 0, true},
      {RawKind::KeyUp, XKB_KEY_Caps_Lock, 0, keys::kLockMask, true},
      // The first level's keysym, with Caps Lock in the mask.
      {RawKind::KeyDown, XKB_KEY_a, 0, keys::kLockMask, true},
      {RawKind::KeyUp, XKB_KEY_a, 0, keys::kLockMask, true},
  };
  const size_t n = std::size(expected);
  ASSERT_TRUE(heard.wait(n));
  {
    std::lock_guard lock(heard.mu);
    ASSERT_EQ(heard.events.size(), n);
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(heard.events[i].kind, expected[i].kind);
      EXPECT_EQ(heard.events[i].keysym, expected[i].keysym);
      EXPECT_EQ(heard.events[i].button, expected[i].button);
      EXPECT_EQ(heard.events[i].mods, expected[i].mods);
      EXPECT_EQ(heard.events[i].caps_locked, expected[i].caps);
    }
  }
  // One device gone: the tap goes on; both gone: it ends.
  close(mouse[1]);
  key(keyboard[1], KEY_B, 1);
  ASSERT_TRUE(heard.wait(n + 1));
  close(keyboard[1]);
  EXPECT_TRUE(heard.wait_ended());
}

// The write end of a device pipe, once the tap opened its read end (a writer cannot open a
// pipe nobody reads); -1 when that does not happen.
int writer_of(const std::filesystem::path& fifo) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// A folder of device nodes (named pipes here, opened as the tap's opener of the test says): a
// keyboard plugged in after the start is read, one unplugged and plugged in again too, under one
// modifier state; the tap ends when the folder goes.
TEST(EvdevKeyEvents, AKeyboardPluggedInLaterIsHeard) {
  setenv("XKB_DEFAULT_LAYOUT", "us", 1);
  tivok::test::TempDir dir;
  const auto node = [&](const char* name) {
    const auto path = dir.path / name;
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
  };
  const auto first = node("event0");
  std::ofstream(dir.path / "mouse0") << "not an event node";
  keys::evdev::DeviceOpener opener = [](const std::filesystem::path& path) {
    return keys::evdev::OpenedDevice{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), false};
  };
  Heard heard;
  auto tap = keys::evdev::open_folder_tap(dir.path, opener, heard.on_event(), heard.on_end());
  ASSERT_TRUE(tap.ok()) << tap.error();
  const int built_in = writer_of(first);
  ASSERT_GE(built_in, 0);
  key(built_in, KEY_LEFTCTRL, 1);
  ASSERT_TRUE(heard.wait(1));

  const auto plugged = node("event1");
  int usb = writer_of(plugged);
  ASSERT_GE(usb, 0) << "the new device was not opened";
  key(usb, KEY_SPACE, 1);
  ASSERT_TRUE(heard.wait(2));
  // Unplugged: its stream ends and the node goes; plugged in again under the same name.
  close(usb);
  std::filesystem::remove(plugged);
  node("event1");
  usb = writer_of(plugged);
  ASSERT_GE(usb, 0) << "the device plugged in again was not opened";
  key(usb, KEY_SPACE, 0);
  ASSERT_TRUE(heard.wait(3));  // devices are read in no order among each other
  key(built_in, KEY_LEFTCTRL, 0);
  ASSERT_TRUE(heard.wait(4));
  {
    std::lock_guard lock(heard.mu);
    ASSERT_EQ(heard.events.size(), 4u);
    const Expected expected[] = {
        {RawKind::KeyDown, XKB_KEY_Control_L, 0, 0, false},
        {RawKind::KeyDown, XKB_KEY_space, 0, keys::kControlMask, false},
        {RawKind::KeyUp, XKB_KEY_space, 0, keys::kControlMask, false},
        {RawKind::KeyUp, XKB_KEY_Control_L, 0, keys::kControlMask, false},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(heard.events[i].kind, expected[i].kind);
      EXPECT_EQ(heard.events[i].keysym, expected[i].keysym);
      EXPECT_EQ(heard.events[i].mods, expected[i].mods);
    }
  }
  // Every device gone is not the end while more may come; the folder gone is.
  close(usb);
  close(built_in);
  std::filesystem::remove_all(dir.path);
  EXPECT_TRUE(heard.wait_ended());
}

TEST(EvdevKeyEvents, AFolderWithoutAReadableKeyboardIsRefusedWithTheReason) {
  tivok::test::TempDir empty, not_devices;
  std::ofstream(not_devices.path / "event0") << "not a device";
  std::ofstream(not_devices.path / "mouse0") << "not an event node";
  for (const auto& dir : {empty.path, not_devices.path}) {
    SCOPED_TRACE(dir);
    std::string why;
    EXPECT_FALSE(keys::evdev_keyboards_readable(dir, &why));
    EXPECT_EQ(why, dir.string() + " holds no keyboard");
    auto tap = keys::make_evdev_key_event_source(dir)->open([](const RawEvent&) {}, [] {});
    ASSERT_FALSE(tap.ok());
    EXPECT_EQ(tap.error(), why);
  }
  std::string why;
  EXPECT_FALSE(keys::evdev_keyboards_readable(empty.path / "missing", &why));
  EXPECT_NE(why.find("cannot be read"), std::string::npos) << why;
}

// A keyboard of the kernel's uinput: the source finds it among /dev/input's devices.
TEST(EvdevKeyEvents, AKernelKeyboardIsHeard) {
  const int ui = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (ui < 0)
    GTEST_SKIP() << "/dev/uinput cannot be opened for writing here (" << std::strerror(errno)
                 << "): this kernel or sandbox offers no virtual input devices";
  setenv("XKB_DEFAULT_LAYOUT", "us", 1);
  ASSERT_EQ(ioctl(ui, UI_SET_EVBIT, EV_KEY), 0);
  for (int code : {KEY_LEFTCTRL, KEY_SPACE}) ASSERT_EQ(ioctl(ui, UI_SET_KEYBIT, code), 0);
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  std::strcpy(setup.name, "tivok test keyboard");
  ASSERT_EQ(ioctl(ui, UI_DEV_SETUP, &setup), 0);
  ASSERT_EQ(ioctl(ui, UI_DEV_CREATE), 0);
  char sysname[64] = {};
  ASSERT_GE(ioctl(ui, UI_GET_SYSNAME(sizeof sysname), sysname), 0);
  // The device node appears once udev (or devtmpfs) made it.
  const std::filesystem::path sys = std::filesystem::path("/sys/devices/virtual/input") / sysname;
  std::string node;
  for (int i = 0; i < 3000 && node.empty(); ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sys, ec))
      if (e.path().filename().string().rfind("event", 0) == 0 &&
          std::filesystem::exists("/dev/input" / e.path().filename()))
        node = e.path().filename().string();
    if (node.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(node.empty()) << "no device node for " << sysname;
  Heard heard;
  auto tap = keys::make_evdev_key_event_source("/dev/input")->open(heard.on_event(), heard.on_end());
  ASSERT_TRUE(tap.ok()) << tap.error();
  for (auto [code, value] : {std::pair{KEY_LEFTCTRL, 1}, {KEY_SPACE, 1}, {KEY_SPACE, 0}, {KEY_LEFTCTRL, 0}}) {
    key(ui, static_cast<uint16_t>(code), value);
  }
  ASSERT_TRUE(heard.wait(4));
  {
    std::lock_guard lock(heard.mu);
    // Other devices of the machine may speak too: ours are the space key's with Control held.
    std::vector<RawEvent> space;
    for (const auto& e : heard.events)
      if (e.keysym == XKB_KEY_space) space.push_back(e);
    ASSERT_EQ(space.size(), 2u);
    EXPECT_EQ(space[0].kind, RawKind::KeyDown);
    EXPECT_EQ(space[0].mods, keys::kControlMask);
    EXPECT_EQ(space[1].kind, RawKind::KeyUp);
  }
  tap->reset();
  ioctl(ui, UI_DEV_DESTROY);
  close(ui);
}

}  // namespace
