// A drag source of our own for the drop tests: drags a text/uri-list over the middle of a window
// and drops it there, as a file manager would, speaking XDND to the window directly (xdotool moves
// pointers, it cannot carry data). It serves the list whenever the target asks for it.
//
//   xdnd_source [--forged] <window id> <uri-list text>
//
// As a user's drag: the button is pressed (through XTest) on a small window of its own, the
// pointer grabbed and moved onto the target, each position sent where the pointer is, and the drop
// sent once the button is let go. With --forged, only the messages are sent, as any client can:
// the pointer stays where it is, no button is held, and the drop goes even when it was refused.
//
// Exit status 0 once the target reports the drop as finished and accepted; otherwise 1 with the
// reason on stderr.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>

namespace {

struct Atoms {
  Atom aware, enter, position, status, leave, drop, finished, selection, copy, uri_list, targets, stamp;
  explicit Atoms(Display* d)
      : aware(XInternAtom(d, "XdndAware", False)),
        enter(XInternAtom(d, "XdndEnter", False)),
        position(XInternAtom(d, "XdndPosition", False)),
        status(XInternAtom(d, "XdndStatus", False)),
        leave(XInternAtom(d, "XdndLeave", False)),
        drop(XInternAtom(d, "XdndDrop", False)),
        finished(XInternAtom(d, "XdndFinished", False)),
        selection(XInternAtom(d, "XdndSelection", False)),
        copy(XInternAtom(d, "XdndActionCopy", False)),
        uri_list(XInternAtom(d, "text/uri-list", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        stamp(XInternAtom(d, "TIVOK_XDND_STAMP", False)) {}
};

int fail(const char* why) {
  std::fprintf(stderr, "xdnd_source: %s\n", why);
  return 1;
}

class Source {
 public:
  Source(Display* d, Window target, std::string list, bool forged)
      : d_(d), a_(d), target_(target), list_(std::move(list)), forged_(forged) {
    // Where the drag starts: a small window of its own in the screen's corner, which no window
    // manager moves.
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
    self_ = XCreateWindow(d, DefaultRootWindow(d), sw - 16, sh - 16, 16, 16, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect, &attrs);
    XSelectInput(d_, self_, PropertyChangeMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
    if (!forged_) {
      XMapRaised(d_, self_);
      XSync(d_, False);
    }
  }

  int run() {
    const int version = aware_version();
    if (version < 3) return fail("the window is not a drop target (no XdndAware)");
    version_ = version > 5 ? 5 : version;
    time_ = server_time();
    XSetSelectionOwner(d_, a_.selection, self_, time_);
    if (XGetSelectionOwner(d_, a_.selection) != self_) return fail("could not own XdndSelection");
    if (!centre(root_x_, root_y_)) return fail("the window has no geometry");

    if (!forged_ && !press_and_carry()) return fail("could not carry the pointer onto the window");
    send(a_.enter, {static_cast<long>(self_), static_cast<long>(version_) << 24, static_cast<long>(a_.uri_list), 0, 0});
    // The target may answer "no" until it has looked at the data: positions go on until it accepts.
    bool accepted = false;
    for (int round = 0; round < (forged_ ? 3 : 40) && !accepted; ++round) {
      if (!forged_) {
        // A step of the pointer, and its position where the server has it.
        XTestFakeMotionEvent(d_, -1, static_cast<int>(root_x_ + round % 2), static_cast<int>(root_y_), 0);
        XSync(d_, False);
        pointer(root_x_here_, root_y_here_);
      }
      const long x = forged_ ? root_x_ : root_x_here_, y = forged_ ? root_y_ : root_y_here_;
      send(a_.position, {static_cast<long>(self_), 0, (x << 16) | y, static_cast<long>(time_),
                         static_cast<long>(a_.copy)});
      XClientMessageEvent status{};
      if (!wait_for(a_.status, status)) return fail("no XdndStatus from the window");
      accepted = (status.data.l[1] & 1) != 0;
    }
    if (!forged_) {
      XTestFakeButtonEvent(d_, 1, False, 0);
      XUngrabPointer(d_, CurrentTime);
      XSync(d_, False);
    }
    if (!accepted && !forged_) {
      send(a_.leave, {static_cast<long>(self_), 0, 0, 0, 0});
      XFlush(d_);
      return fail("the window refused the drop");
    }
    send(a_.drop, {static_cast<long>(self_), 0, static_cast<long>(time_), 0, 0});
    XClientMessageEvent done{};
    if (!wait_for(a_.finished, done)) return fail("no XdndFinished from the window");
    if (version_ >= 5 && (done.data.l[1] & 1) == 0) return fail("the window did not take the drop");
    if (!served_) return fail("the window finished without asking for the list");
    return 0;
  }

 private:
  // The user's hand: the button pressed on our own window, the pointer grabbed as a drag source
  // does, then carried onto the middle of the target.
  bool press_and_carry() {
    int sw = DisplayWidth(d_, DefaultScreen(d_)), sh = DisplayHeight(d_, DefaultScreen(d_));
    XTestFakeMotionEvent(d_, -1, sw - 8, sh - 8, 0);
    XTestFakeButtonEvent(d_, 1, True, 0);
    XSync(d_, False);
    if (XGrabPointer(d_, self_, False, ButtonReleaseMask | PointerMotionMask, GrabModeAsync, GrabModeAsync, None, None,
                     CurrentTime) != GrabSuccess)
      return false;
    for (int step = 1; step <= 8; ++step) {
      const long x = (sw - 8) + ((root_x_ - (sw - 8)) * step) / 8, y = (sh - 8) + ((root_y_ - (sh - 8)) * step) / 8;
      XTestFakeMotionEvent(d_, -1, static_cast<int>(x), static_cast<int>(y), 0);
      XSync(d_, False);
    }
    return pointer(root_x_here_, root_y_here_);
  }

  bool pointer(long& x, long& y) {
    Window root = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask)) return false;
    x = rx;
    y = ry;
    return true;
  }

  int aware_version() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int version = 0;
    if (XGetWindowProperty(d_, target_, a_.aware, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data && count == 1 && format == 32)
      version = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return version;
  }

  // A timestamp of the server's clock: the one of a property change on our own window.
  Time server_time() {
    unsigned char none = 0;
    XChangeProperty(d_, self_, a_.stamp, XA_STRING, 8, PropModeAppend, &none, 0);
    XEvent e;
    XWindowEvent(d_, self_, PropertyChangeMask, &e);
    return e.xproperty.time;
  }

  bool centre(long& x, long& y) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d_, target_, &attrs) || attrs.width < 2 || attrs.height < 2) return false;
    int rx = 0, ry = 0;
    Window child = None;
    XTranslateCoordinates(d_, target_, DefaultRootWindow(d_), attrs.width / 2, attrs.height / 2, &rx, &ry, &child);
    x = rx;
    y = ry;
    return true;
  }

  void send(Atom type, const long (&l)[5]) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = d_;
    e.xclient.window = target_;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = l[i];
    XSendEvent(d_, target_, False, NoEventMask, &e);
    XFlush(d_);
  }

  void serve(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d_;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = None;
    const Atom property = r.property != None ? r.property : r.target;
    if (r.target == a_.uri_list) {
      XChangeProperty(d_, r.requestor, property, a_.uri_list, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list_.data()), static_cast<int>(list_.size()));
      reply.xselection.property = property;
      served_ = true;
    } else if (r.target == a_.targets) {
      const Atom offered[] = {a_.targets, a_.uri_list};
      XChangeProperty(d_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
      reply.xselection.property = property;
    }
    XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
    XFlush(d_);
  }

  // Serves the selection meanwhile; false when a minute passes without the message.
  bool wait_for(Atom type, XClientMessageEvent& out) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == SelectionRequest) serve(e.xselectionrequest);
        if (e.type == ClientMessage && e.xclient.message_type == type) {
          out = e.xclient;
          return true;
        }
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 200);
    }
    return false;
  }

  Display* d_;
  Atoms a_;
  Window target_;
  std::string list_;
  Window self_;
  int version_ = 5;
  Time time_ = CurrentTime;
  long root_x_ = 0, root_y_ = 0;            // the target's middle
  long root_x_here_ = 0, root_y_here_ = 0;  // the pointer
  bool forged_ = false;
  bool served_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const bool forged = argc == 4 && std::strcmp(argv[1], "--forged") == 0;
  if (argc != 3 + (forged ? 1 : 0)) return fail("usage: xdnd_source [--forged] <window id> <uri-list text>");
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("no display");
  const Window target = static_cast<Window>(std::strtoul(argv[argc - 2], nullptr, 0));
  const int code = Source(d, target, argv[argc - 1], forged).run();
  XCloseDisplay(d);
  return code;
}
