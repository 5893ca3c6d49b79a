// Key events of the X display: XInput2 raw key and button events on the root window (seen
// whoever has the focus, grabs included), the XKB state for modifiers and Caps Lock, and core
// passive grabs for chords the focused window must not see.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/channel.h"
#include "platform/key_events.h"

namespace platform::keys {
namespace {

// Xlib has one error handler per process: ours records the errors of our own connections and
// hands every other one to the handler that was there before (GDK's, in the application).
std::mutex g_err_mu;
std::unordered_map<Display*, int> g_errors;  // connection → last error code, for connections we own
XErrorHandler g_previous = nullptr;

int on_x_error(Display* dpy, XErrorEvent* e) {
  {
    std::lock_guard lock(g_err_mu);
    if (auto it = g_errors.find(dpy); it != g_errors.end()) {
      it->second = e->error_code;
      return 0;
    }
  }
  return g_previous ? g_previous(dpy, e) : 0;
}

void track_errors(Display* dpy) {
  std::lock_guard lock(g_err_mu);
  if (g_errors.empty()) {
    XErrorHandler before = XSetErrorHandler(on_x_error);
    if (before != on_x_error) g_previous = before;
  }
  g_errors[dpy] = 0;
}

void untrack_errors(Display* dpy) {
  std::lock_guard lock(g_err_mu);
  g_errors.erase(dpy);
}

// The error code since the last call, cleared. Puts our handler back first: a toolkit that opens
// its display after us (GDK) installs its own, which would swallow the errors of our requests.
int take_error(Display* dpy) {
  std::lock_guard lock(g_err_mu);
  if (XErrorHandler before = XSetErrorHandler(on_x_error); before != on_x_error) g_previous = before;
  return std::exchange(g_errors[dpy], 0);
}

// The modifier bit that a lock key's keysym is mapped to, or 0.
unsigned modifier_of(Display* dpy, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return 0;
  unsigned mask = 0;
  for (int m = 0; m < 8 && code != 0 && mask == 0; ++m)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[m * map->max_keypermod + k] == code) {
        mask = 1u << m;
        break;
      }
  XFreeModifiermap(map);
  return mask;
}

// Every combination of Caps Lock, Num Lock and Scroll Lock, as the server maps them now.
std::vector<unsigned> lock_variants(Display* dpy) {
  std::vector<unsigned> locks = {LockMask};
  for (KeySym sym : {KeySym(0xff7f) /* Num_Lock */, KeySym(0xff14) /* Scroll_Lock */}) {
    const unsigned m = modifier_of(dpy, sym);
    if (m != 0 && std::find(locks.begin(), locks.end(), m) == locks.end()) locks.push_back(m);
  }
  std::vector<unsigned> out;
  for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
    unsigned v = 0;
    for (size_t i = 0; i < locks.size(); ++i)
      if (subset & (1u << i)) v |= locks[i];
    out.push_back(v);
  }
  return out;
}
constexpr uint32_t kCapsLockKeysym = 0xffe5;

// Keys of this process's grabs that are held down now: their passive grab is the active keyboard
// grab, which is no other client's.
std::atomic<int> g_own_active_grabs{0};

struct GrabCommand {
  Grab chord;
  bool add = true;
  std::shared_ptr<std::promise<fw::Result<void>>> reply;
};

class X11Tap : public KeyTap {
 public:
  X11Tap(EventCallback on_event, EndCallback on_end) : on_event_(std::move(on_event)), on_end_(std::move(on_end)) {}

  fw::Result<void> start() {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return fw::err("cannot create an event descriptor");
    std::promise<fw::Result<void>> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, p = std::move(started)]() mutable { run(p); });
    auto r = ready.get();
    if (!r) thread_.join();
    return r;
  }

  ~X11Tap() override {
    stop_.store(true);
    wakeup();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) close(wake_);
  }

  fw::Result<void> grab(const Grab& chord) override { return send({chord, true, nullptr}); }
  fw::Result<void> ungrab(const Grab& chord) override { return send({chord, false, nullptr}); }

 private:
  fw::Result<void> send(GrabCommand c) {
    c.reply = std::make_shared<std::promise<fw::Result<void>>>();
    auto answer = c.reply->get_future();
    if (!commands_.send(std::move(c))) return fw::err("the key tap has ended");
    wakeup();
    return answer.get();
  }

  void wakeup() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }

  void run(std::promise<fw::Result<void>>& started) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) {
      started.set_value(fw::err("cannot open the X display '{}'", getenv("DISPLAY") ? getenv("DISPLAY") : ""));
      return;
    }
    auto fail = [&](std::string why) {
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
      started.set_value(fw::err(std::move(why)));
    };
    int opcode = 0, ev = 0, er = 0;
    if (!XQueryExtension(dpy_, "XInputExtension", &opcode, &ev, &er)) return fail("the X server has no XInput extension");
    xi_opcode_ = opcode;
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy_, &major, &minor) != Success) return fail("the X server has no XInput 2.2");
    int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    if (!XkbQueryExtension(dpy_, nullptr, &xkb_event_, nullptr, &xkb_major, &xkb_minor))
      return fail("the X server has no XKB extension");
    track_errors(dpy_);
    root_ = DefaultRootWindow(dpy_);

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(dpy_, root_, &mask, 1);
    XkbSelectEventDetails(dpy_, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                          XkbModifierStateMask | XkbModifierLockMask);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    XkbStateRec state{};
    if (XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success) {
      mods_ = state.mods;
      locked_ = state.locked_mods;
    }
    XSync(dpy_, False);
    if (take_error(dpy_) != 0) {
      untrack_errors(dpy_);
      return fail("the X server refused to report key events");
    }
    started.set_value(fw::ok());
    loop();
    for (const auto& g : grabs_) apply(g, false);
    g_own_active_grabs -= static_cast<int>(active_.size());
    active_.clear();
    XSync(dpy_, False);
    untrack_errors(dpy_);
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
    commands_.close();
    while (auto c = commands_.try_recv()) c->reply->set_value(fw::err("the key tap has ended"));
  }

  void loop() {
    const int xfd = ConnectionNumber(dpy_);
    while (!stop_.load()) {
      while (auto c = commands_.try_recv()) handle(*c);
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        dispatch(e);
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] ssize_t r = read(wake_, &n, sizeof n);
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        if (on_end_) on_end_();
        return;
      }
    }
  }

  void dispatch(XEvent& e) {
    if (e.type == xkb_event_) {
      auto* x = reinterpret_cast<XkbEvent*>(&e);
      if (x->any.xkb_type == XkbStateNotify) {
        mods_ = x->state.mods;
        locked_ = x->state.locked_mods;
      }
      return;
    }
    // While a chord of ours is held, its grab makes the server send this connection the core key
    // events of the whole keyboard, and no raw ones (with a window manager running): the
    // modifiers let go before the chord's key are heard only so.
    if (e.type == KeyPress || e.type == KeyRelease) {
      key(static_cast<int>(e.xkey.keycode), e.type == KeyPress, e.xkey.time, mods_);
      return;
    }
    if (e.type != GenericEvent || e.xcookie.extension != xi_opcode_) return;
    if (!XGetEventData(dpy_, &e.xcookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
    const int evtype = e.xcookie.evtype;
    const int detail = raw->detail;
    const Time time = raw->time;
    XFreeEventData(dpy_, &e.xcookie);
    switch (evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease: key(detail, evtype == XI_RawKeyPress, time, mods_); break;
      case XI_RawButtonPress:
      case XI_RawButtonRelease: {
        RawEvent out;
        out.mods = mods_;
        out.caps_locked = locked_ & LockMask;
        out.kind = evtype == XI_RawButtonPress ? RawKind::ButtonDown : RawKind::ButtonUp;
        out.button = static_cast<uint32_t>(detail);
        on_event_(out);
        break;
      }
      default: break;
    }
  }

  // One key change, heard as a raw event, as a core event of our grab, or both (the second of a
  // pair has the same key, direction and server time and is dropped).
  void key(int code, bool down, Time time, unsigned mods) {
    const Heard heard{code, down, time};
    if (std::find(recent_.begin(), recent_.end(), heard) != recent_.end()) return;
    recent_[recent_next_++ % recent_.size()] = heard;
    // A release whose press this tap never saw (held before it started) is still reported; a
    // second release of a key already up is not.
    if (!down && !pressed_.count(code) && seen_up_.count(code)) return;
    RawEvent out;
    out.mods = mods;
    out.caps_locked = locked_ & LockMask;
    out.kind = down ? RawKind::KeyDown : RawKind::KeyUp;
    out.keysym = static_cast<uint32_t>(XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(code), 0, 0));
    // A release reports the keysym its press had, even when the mapping changed meanwhile.
    if (down) {
      seen_up_.erase(code);
      pressed_[code] = out.keysym;
      const Grab chord{out.keysym, out.mods & ~(LockMask | Mod2Mask | Mod3Mask)};
      if (std::find(grabs_.begin(), grabs_.end(), chord) != grabs_.end() && active_.insert(code).second)
        ++g_own_active_grabs;
    } else {
      seen_up_.insert(code);
      if (auto it = pressed_.find(code); it != pressed_.end()) {
        out.keysym = it->second;
        pressed_.erase(it);
      }
      if (active_.erase(code)) --g_own_active_grabs;
    }
    if (out.keysym == kCapsLockKeysym && down) out.caps_locked = !out.caps_locked;
    on_event_(out);
  }

  void handle(GrabCommand& c) {
    if (!c.add) {
      if (std::find(grabs_.begin(), grabs_.end(), c.chord) == grabs_.end()) {
        c.reply->set_value(fw::ok());
        return;
      }
      take_error(dpy_);
      apply(c.chord, false);
      XSync(dpy_, False);
      if (const int code = take_error(dpy_); code != 0) {
        c.reply->set_value(fw::err("the X server refused to release the chord (error {})", code));
        return;
      }
      std::erase(grabs_, c.chord);
      c.reply->set_value(fw::ok());
      return;
    }
    if (std::find(grabs_.begin(), grabs_.end(), c.chord) != grabs_.end()) {
      c.reply->set_value(fw::ok());
      return;
    }
    if (XKeysymToKeycode(dpy_, c.chord.keysym) == 0) {
      c.reply->set_value(fw::err("no key of this keyboard produces keysym 0x{:x}", c.chord.keysym));
      return;
    }
    take_error(dpy_);
    apply(c.chord, true);
    XSync(dpy_, False);
    if (take_error(dpy_) != 0) {
      apply(c.chord, false);  // the variants that did succeed
      XSync(dpy_, False);
      take_error(dpy_);
      c.reply->set_value(fw::err(kChordHeldElsewhere));
      return;
    }
    grabs_.push_back(c.chord);
    c.reply->set_value(fw::ok());
  }

  void apply(const Grab& g, bool add) {
    const KeyCode code = XKeysymToKeycode(dpy_, g.keysym);
    if (code == 0) return;
    for (unsigned v : lock_variants(dpy_)) {
      if (add)
        XGrabKey(dpy_, code, g.mods | v, root_, True, GrabModeAsync, GrabModeAsync);
      else
        XUngrabKey(dpy_, code, g.mods | v, root_);
    }
  }

  EventCallback on_event_;
  EndCallback on_end_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int wake_ = -1;
  fw::Channel<GrabCommand> commands_;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  int xi_opcode_ = 0;
  int xkb_event_ = 0;
  unsigned mods_ = 0, locked_ = 0;
  std::vector<Grab> grabs_;
  std::unordered_map<int, uint32_t> pressed_;  // key code → keysym at its press
  std::unordered_set<int> seen_up_;            // key codes whose release was reported last
  struct Heard {
    int code = 0;
    bool down = false;
    Time time = 0;
    bool operator==(const Heard&) const = default;
  };
  std::array<Heard, 16> recent_{};  // the last key changes reported, to drop their twins
  size_t recent_next_ = 0;
  std::unordered_set<int> active_;             // key codes whose press activated one of our grabs
};

class X11Source : public KeyEventSource {
 public:
  fw::Result<std::unique_ptr<KeyTap>> open(EventCallback on_event, EndCallback on_end) override {
    auto tap = std::make_unique<X11Tap>(std::move(on_event), std::move(on_end));
    if (auto r = tap->start(); !r) return std::move(r).take_error();
    return std::unique_ptr<KeyTap>(std::move(tap));
  }

  // A grab asked for with a time after the server's present is refused: as AlreadyGrabbed when
  // another client holds the keyboard (the server looks at that first), else as GrabInvalidTime.
  // So the test takes the keyboard from nobody, and the focused window hears nothing of it. The
  // connection stays open between tests. A grab this process holds (a chord of ours held down, a
  // menu of ours open) is no one else's.
  bool keyboard_grabbed_elsewhere() override {
    if (g_own_active_grabs.load() > 0) return false;
    int r = GrabInvalidTime;
    {
      std::lock_guard lock(probe_mu_);
      if (!probe_.open()) return false;
      const unsigned long later = (probe_.server_time() + 60'000) & 0xffffffffUL;
      r = XGrabKeyboard(probe_.dpy, probe_.root, False, GrabModeAsync, GrabModeAsync, later);
      if (r == GrabSuccess) XUngrabKeyboard(probe_.dpy, CurrentTime);
    }
    if (r != AlreadyGrabbed && r != GrabFrozen) return false;
    return g_own_active_grabs.load() == 0 && !own_keyboard_grab();
  }

  // Raw events reach every client that selected them, whoever grabs the keyboard.
  bool taps_hear_keys_while_grabbed_elsewhere() override { return true; }

  // The _NET_WM_PID of the focused window or of its nearest ancestor that has one. A window of
  // this process tells nothing: the grab is someone else's when it is not ours.
  std::optional<int32_t> keyboard_grab_holder_pid() override {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::nullopt;
    std::optional<int32_t> pid;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    const Atom net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    track_errors(dpy);
    for (Window w = focus; w > PointerRoot && !pid;) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
              Success &&
          data && type == XA_CARDINAL && format == 32 && count == 1)
        pid = static_cast<int32_t>(*reinterpret_cast<unsigned long*>(data));
      if (data) XFree(data);
      Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) break;
      if (children) XFree(children);
      if (parent == root) break;
      w = parent;
    }
    untrack_errors(dpy);
    XCloseDisplay(dpy);
    if (pid && *pid == static_cast<int32_t>(getpid())) return std::nullopt;
    return pid;
  }

 private:
  // The grab test's connection and the unmapped window whose property changes tell the server's
  // time.
  struct Probe {
    Display* dpy = nullptr;
    Window root = 0, clock = 0;
    Atom stamp = 0;
    bool open() {
      if (dpy) return true;
      dpy = XOpenDisplay(nullptr);
      if (!dpy) return false;
      root = DefaultRootWindow(dpy);
      clock = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
      XSelectInput(dpy, clock, PropertyChangeMask);
      stamp = XInternAtom(dpy, "_TIVOK_SERVER_TIME", False);
      return true;
    }
    unsigned long server_time() {
      XChangeProperty(dpy, clock, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
      XEvent e;
      XWindowEvent(dpy, clock, PropertyChangeMask, &e);
      return e.xproperty.time;
    }
    ~Probe() {
      if (dpy) XCloseDisplay(dpy);
    }
  };
  std::mutex probe_mu_;
  Probe probe_;
};

}  // namespace

std::shared_ptr<KeyEventSource> make_x11_key_event_source() { return std::make_shared<X11Source>(); }

}  // namespace platform::keys
