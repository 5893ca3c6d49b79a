// Key events of the kernel's input devices (/dev/input/event*), for a Wayland session, where no
// client hears the keys of other clients' windows. Readable only to users in the group "input";
// the monitor hears every key whoever has the focus, but cannot keep a chord from the focused
// window.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "evdev.h"
#include "key_events/wayland/compositor_keymap.h"

namespace platform::keys {
namespace evdev {
namespace {

constexpr const char* kLog = "platform::evdev";

constexpr struct {
  const char* name;
  uint32_t mask;
} kCoreMods[] = {{XKB_MOD_NAME_SHIFT, kShiftMask}, {XKB_MOD_NAME_CAPS, kLockMask}, {XKB_MOD_NAME_CTRL, kControlMask},
                 {XKB_MOD_NAME_ALT, kMod1Mask},    {XKB_MOD_NAME_NUM, kMod2Mask},  {XKB_MOD_NAME_LOGO, kMod4Mask},
                 {"Mod5", kMod5Mask}};

// The X button numbers of the mouse buttons.
uint32_t button_number(uint16_t code) {
  switch (code) {
    case BTN_LEFT: return 1;
    case BTN_MIDDLE: return 2;
    case BTN_RIGHT: return 3;
    case BTN_SIDE: return 8;
    case BTN_EXTRA: return 9;
    default: return 0;
  }
}

// A device node the tap reads; `path` is empty for a device handed over open.
struct Device {
  int fd = -1;
  std::filesystem::path path;
  std::string partial;  // the start of a record not yet read whole
};

class EvdevTap final : public KeyTap {
 public:
  // `watch` is an inotify descriptor on `dir` (or -1): device nodes that appear there are opened
  // with `opener` and read as well.
  EvdevTap(std::vector<Device> devices, int watch, std::filesystem::path dir, DeviceOpener opener, xkb_keymap* keymap,
           EventCallback on_event, EndCallback on_end)
      : devices_(std::move(devices)),
        watch_(watch),
        dir_(std::move(dir)),
        opener_(std::move(opener)),
        keymap_(keymap),
        state_(xkb_state_new(keymap)),
        on_event_(std::move(on_event)),
        on_end_(std::move(on_end)),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
  }

  ~EvdevTap() override {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    for (const Device& d : devices_) close(d.fd);
    if (watch_ >= 0) close(watch_);
    close(wake_);
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
  }

  // Every chord is heard already; none can be kept from the focused window, which gets the
  // devices' keys from the compositor whatever a reader does.
  fw::Result<void> grab(const Grab&) override { return {}; }
  fw::Result<void> ungrab(const Grab&) override { return {}; }

 private:
  void run() {
    // Without a folder to watch the tap ends with its last device; with one, when the folder goes.
    while (watch_ >= 0 || !devices_.empty()) {
      std::vector<pollfd> polls{{wake_, POLLIN, 0}, {watch_, POLLIN, 0}};
      for (const Device& d : devices_) polls.push_back({d.fd, POLLIN, 0});
      if (poll(polls.data(), polls.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (polls[0].revents) return;  // stopped
      // Devices first: the list changes below.
      std::vector<int> gone;
      for (size_t i = 2; i < polls.size(); ++i)
        if (polls[i].revents && !read_device(devices_[i - 2])) gone.push_back(polls[i].fd);
      std::erase_if(devices_, [&](const Device& d) {
        if (std::find(gone.begin(), gone.end(), d.fd) == gone.end()) return false;
        close(d.fd);
        if (!d.path.empty()) fw::log::info(kLog, "the input device {} is gone", d.path.string());
        return true;
      });
      if (polls[1].revents && !read_watch()) {
        close(watch_);
        watch_ = -1;
      }
    }
    if (on_end_) on_end_();
  }

  // Reads what the device has; false once it is unplugged (ENODEV) or its stream ended.
  bool read_device(Device& d) {
    char buf[64 * sizeof(input_event)];
    const ssize_t n = read(d.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    d.partial.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    for (; at + sizeof(input_event) <= d.partial.size(); at += sizeof(input_event)) {
      input_event e;
      std::memcpy(&e, d.partial.data() + at, sizeof e);
      handle(e);
    }
    d.partial.erase(0, at);
    return true;
  }

  // Opens the device nodes that appeared in the folder, or became readable (udev sets a node's
  // group and mode after making it); false once the folder itself is gone.
  bool read_watch() {
    alignas(inotify_event) char buf[4096];
    const ssize_t n = read(watch_, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    bool folder_gone = n == 0;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) folder_gone = true;
      if (ev->len == 0 || std::strncmp(ev->name, "event", 5) != 0) continue;
      const std::filesystem::path path = dir_ / ev->name;
      struct stat node {};
      if (stat(path.c_str(), &node) != 0) continue;
      // A node of that name read already: the same device (its mode changed), or one unplugged
      // whose end has not been read yet, which the new node replaces.
      bool same = false;
      std::erase_if(devices_, [&](const Device& d) {
        if (d.path != path) return false;
        struct stat open_node {};
        if (fstat(d.fd, &open_node) == 0 && open_node.st_ino == node.st_ino && open_node.st_dev == node.st_dev) {
          same = true;
          return false;
        }
        close(d.fd);
        return true;
      });
      if (same) continue;
      const OpenedDevice opened = opener_(path);
      if (opened.fd < 0) continue;
      fw::log::info(kLog, "the key monitor reads the new input device {}", path.string());
      devices_.push_back({opened.fd, path, {}});
    }
    return !folder_gone;
  }

  void handle(const input_event& e) {
    if (e.type != EV_KEY || e.value == 2) return;  // autorepeat changes nothing
    const bool down = e.value == 1;
    RawEvent out;
    out.mods = core_mods();
    if (const uint32_t button = button_number(e.code)) {
      out.kind = down ? RawKind::ButtonDown : RawKind::ButtonUp;
      out.button = button;
      out.caps_locked = caps_locked();
      on_event_(out);
      return;
    }
    const xkb_keycode_t code = e.code + 8u;
    const xkb_keysym_t* syms = nullptr;
    const xkb_layout_index_t layout = xkb_state_key_get_layout(state_, code);
    if (layout != XKB_LAYOUT_INVALID && xkb_keymap_key_get_syms_by_level(keymap_, code, layout, 0, &syms) > 0)
      out.keysym = syms[0];
    xkb_state_update_key(state_, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    out.kind = down ? RawKind::KeyDown : RawKind::KeyUp;
    out.caps_locked = caps_locked();
    on_event_(out);
  }

  uint32_t core_mods() const {
    uint32_t mask = 0;
    for (const auto& m : kCoreMods)
      if (xkb_state_mod_name_is_active(state_, m.name, XKB_STATE_MODS_EFFECTIVE) > 0) mask |= m.mask;
    return mask;
  }
  bool caps_locked() const { return xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_CAPS, XKB_STATE_MODS_LOCKED) > 0; }

  std::vector<Device> devices_;
  int watch_;
  std::filesystem::path dir_;
  DeviceOpener opener_;
  xkb_keymap* keymap_;
  xkb_state* state_;
  EventCallback on_event_;
  EndCallback on_end_;
  int wake_;
  std::thread thread_;
};

// Whether the device reports keys or buttons.
bool has_keys(int fd) {
  unsigned long types = 0;
  if (ioctl(fd, EVIOCGBIT(0, sizeof types), &types) < 0) return false;
  return types & (1ul << EV_KEY);
}

// The devices `opener` takes in `dir`, opened; `why` says why there is none.
std::vector<Device> open_devices(const std::filesystem::path& dir, const DeviceOpener& opener, std::string* why) {
  std::vector<Device> devices;
  size_t unreadable = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    *why = fmt::format("{} cannot be read ({})", dir.string(), std::strerror(errno));
    return devices;
  }
  while (dirent* entry = readdir(d)) {
    if (std::strncmp(entry->d_name, "event", 5) != 0) continue;
    const std::filesystem::path path = dir / entry->d_name;
    const OpenedDevice opened = opener(path);
    if (opened.fd >= 0)
      devices.push_back({opened.fd, path, {}});
    else if (opened.unreadable)
      ++unreadable;
  }
  closedir(d);
  if (devices.empty())
    *why = unreadable > 0 ? fmt::format("no input device in {} is readable (the user is not in the group \"input\")",
                                        dir.string())
                          : fmt::format("{} holds no keyboard", dir.string());
  return devices;
}

// `text` (XKB text) compiled, or when there is none or it does not compile, the layout xkbcommon
// is configured with (XKB_DEFAULT_LAYOUT and its siblings, US otherwise).
xkb_keymap* keymap_of(const std::string& text) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!ctx) return nullptr;
  xkb_keymap* keymap = nullptr;
  if (!text.empty()) {
    keymap = xkb_keymap_new_from_string(ctx, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) fw::log::warn(kLog, "the compositor's keymap does not compile: keys in xkbcommon's default layout");
  }
  if (!keymap) keymap = xkb_keymap_new_from_names(ctx, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb_context_unref(ctx);
  return keymap;
}

class EvdevSource final : public KeyEventSource {
 public:
  explicit EvdevSource(std::filesystem::path dir) : dir_(std::move(dir)) {}
  fw::Result<std::unique_ptr<KeyTap>> open(EventCallback on_event, EndCallback on_end) override {
    // Key codes mean the keys of the layout the user chose in the compositor, where it says.
    std::string keymap;
    if (std::getenv("WAYLAND_DISPLAY")) {
      auto seat = compositor_keymap();
      if (seat)
        keymap = std::move(*seat);
      else
        fw::log::info(kLog, "keys in xkbcommon's default layout: {}", seat.error());
    }
    return open_folder_tap(dir_, open_key_device, std::move(on_event), std::move(on_end), keymap);
  }
  // The kernel's devices report every key, whoever holds the keyboard.
  bool keyboard_grabbed_elsewhere() override { return false; }
  bool taps_hear_keys_while_grabbed_elsewhere() override { return true; }

 private:
  std::filesystem::path dir_;
};

}  // namespace

OpenedDevice open_key_device(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {-1, errno == EACCES || errno == EPERM};
  if (has_keys(fd)) return {fd, false};
  close(fd);
  return {};
}

fw::Result<std::unique_ptr<KeyTap>> open_tap(std::vector<int> fds, EventCallback on_event, EndCallback on_end,
                                             const std::string& keymap_text) {
  std::vector<Device> devices;
  for (int fd : fds) devices.push_back({fd, {}, {}});
  xkb_keymap* keymap = keymap_of(keymap_text);
  if (!keymap) {
    for (int fd : fds) close(fd);
    return fw::err("xkbcommon has no keyboard layout");
  }
  return std::unique_ptr<KeyTap>(
      std::make_unique<EvdevTap>(std::move(devices), -1, std::filesystem::path{}, DeviceOpener{}, keymap,
                                 std::move(on_event), std::move(on_end)));
}

fw::Result<std::unique_ptr<KeyTap>> open_folder_tap(const std::filesystem::path& dir, DeviceOpener opener,
                                                    EventCallback on_event, EndCallback on_end,
                                                    const std::string& keymap_text) {
  // The watch before the first look: a device plugged in between the two is not missed.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch >= 0 && inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE_SELF |
                                                              IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    close(watch);
    watch = -1;
  }
  const int watch_error = errno;
  std::string why;
  std::vector<Device> devices = open_devices(dir, opener, &why);
  xkb_keymap* keymap = devices.empty() ? nullptr : keymap_of(keymap_text);
  if (!keymap) {
    for (const Device& d : devices) close(d.fd);
    if (watch >= 0) close(watch);
    return fw::err("{}", devices.empty() ? why : std::string("xkbcommon has no keyboard layout"));
  }
  fw::log::info(kLog, "the key monitor reads {} input devices of {}", devices.size(), dir.string());
  if (watch < 0) fw::log::warn(kLog, "input devices plugged in later are not read: {}", std::strerror(watch_error));
  return std::unique_ptr<KeyTap>(std::make_unique<EvdevTap>(std::move(devices), watch, dir, std::move(opener), keymap,
                                                            std::move(on_event), std::move(on_end)));
}

}  // namespace evdev

std::shared_ptr<KeyEventSource> make_evdev_key_event_source(std::filesystem::path dir) {
  return std::make_shared<evdev::EvdevSource>(std::move(dir));
}

bool evdev_keyboards_readable(const std::filesystem::path& dir, std::string* why) {
  std::string reason;
  const std::vector<evdev::Device> devices = evdev::open_devices(dir, evdev::open_key_device, &reason);
  for (const auto& d : devices) close(d.fd);
  if (why) *why = reason;
  return !devices.empty();
}

}  // namespace platform::keys
