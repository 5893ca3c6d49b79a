// Key events of the kernel's input devices (/dev/input/event*), for a Wayland session, where no
// client hears the keys of other clients' windows. Readable only to users in the group "input";
// the monitor hears every key whoever has the focus, but cannot keep a chord from the focused
// window.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "evdev.h"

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

class EvdevTap final : public KeyTap {
 public:
  EvdevTap(std::vector<int> fds, xkb_keymap* keymap, EventCallback on_event, EndCallback on_end)
      : fds_(std::move(fds)),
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
    for (int fd : fds_)
      if (fd >= 0) close(fd);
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
    std::map<int, std::string> partial;  // fd -> the start of a record not yet read whole
    size_t live = fds_.size();
    while (live > 0) {
      std::vector<pollfd> polls{{wake_, POLLIN, 0}};
      for (int fd : fds_)
        if (fd >= 0) polls.push_back({fd, POLLIN, 0});
      if (poll(polls.data(), polls.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (polls[0].revents) return;  // stopped
      for (size_t i = 1; i < polls.size(); ++i) {
        if (!polls[i].revents) continue;
        const int fd = polls[i].fd;
        char buf[64 * sizeof(input_event)];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {  // unplugged (ENODEV), or the end of the stream
          for (int& f : fds_)
            if (f == fd) {
              close(f);
              f = -1;
            }
          partial.erase(fd);
          --live;
          continue;
        }
        std::string& data = partial[fd];
        data.append(buf, static_cast<size_t>(n));
        size_t at = 0;
        for (; at + sizeof(input_event) <= data.size(); at += sizeof(input_event)) {
          input_event e;
          std::memcpy(&e, data.data() + at, sizeof e);
          handle(e);
        }
        data.erase(0, at);
      }
    }
    if (live == 0 && on_end_) on_end_();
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

  std::vector<int> fds_;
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

// The readable devices with keys or buttons in `dir`, opened; `why` says why there is none.
std::vector<int> open_devices(const std::filesystem::path& dir, std::string* why) {
  std::vector<int> fds;
  size_t unreadable = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    *why = fmt::format("{} cannot be read ({})", dir.string(), std::strerror(errno));
    return fds;
  }
  while (dirent* entry = readdir(d)) {
    if (std::strncmp(entry->d_name, "event", 5) != 0) continue;
    const std::string path = (dir / entry->d_name).string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      ++unreadable;
      continue;
    }
    if (has_keys(fd))
      fds.push_back(fd);
    else
      close(fd);
  }
  closedir(d);
  if (fds.empty())
    *why = unreadable > 0 ? fmt::format("no input device in {} is readable (the user is not in the group \"input\")",
                                        dir.string())
                          : fmt::format("{} holds no keyboard", dir.string());
  return fds;
}

class EvdevSource final : public KeyEventSource {
 public:
  explicit EvdevSource(std::filesystem::path dir) : dir_(std::move(dir)) {}
  fw::Result<std::unique_ptr<KeyTap>> open(EventCallback on_event, EndCallback on_end) override {
    std::string why;
    std::vector<int> fds = open_devices(dir_, &why);
    if (fds.empty()) return fw::err("{}", why);
    fw::log::info(kLog, "the key monitor reads {} input devices of {}", fds.size(), dir_.string());
    return open_tap(std::move(fds), std::move(on_event), std::move(on_end));
  }
  // The kernel's devices report every key, whoever holds the keyboard.
  bool keyboard_grabbed_elsewhere() override { return false; }
  bool taps_hear_keys_while_grabbed_elsewhere() override { return true; }

 private:
  std::filesystem::path dir_;
};

}  // namespace

fw::Result<std::unique_ptr<KeyTap>> open_tap(std::vector<int> fds, EventCallback on_event, EndCallback on_end) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = ctx ? xkb_keymap_new_from_names(ctx, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
  if (ctx) xkb_context_unref(ctx);
  if (!keymap) {
    for (int fd : fds) close(fd);
    return fw::err("xkbcommon has no keyboard layout");
  }
  return std::unique_ptr<KeyTap>(std::make_unique<EvdevTap>(std::move(fds), keymap, std::move(on_event), std::move(on_end)));
}

}  // namespace evdev

std::shared_ptr<KeyEventSource> make_evdev_key_event_source(std::filesystem::path dir) {
  return std::make_shared<evdev::EvdevSource>(std::move(dir));
}

bool evdev_keyboards_readable(const std::filesystem::path& dir, std::string* why) {
  std::string reason;
  std::vector<int> fds = evdev::open_devices(dir, &reason);
  for (int fd : fds) close(fd);
  if (why) *why = reason;
  return !fds.empty();
}

}  // namespace platform::keys
