// A drag source of our own for the drop tests: drags a text/uri-list over the middle of a window
// and drops it there, as a file manager would, speaking XDND to the window directly (xdotool moves
// pointers, it cannot carry data). It serves the list whenever the target asks for it.
//
//   xdnd_source <window id> <uri-list text>
//
// Exit status 0 once the target reports the drop as finished and accepted; otherwise 1 with the
// reason on stderr.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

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
  Source(Display* d, Window target, std::string list)
      : d_(d), a_(d), target_(target), list_(std::move(list)),
        self_(XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)) {
    XSelectInput(d_, self_, PropertyChangeMask);
  }

  int run() {
    const int version = aware_version();
    if (version < 3) return fail("the window is not a drop target (no XdndAware)");
    version_ = version > 5 ? 5 : version;
    time_ = server_time();
    XSetSelectionOwner(d_, a_.selection, self_, time_);
    if (XGetSelectionOwner(d_, a_.selection) != self_) return fail("could not own XdndSelection");
    if (!centre(root_x_, root_y_)) return fail("the window has no geometry");

    send(a_.enter, {static_cast<long>(self_), static_cast<long>(version_) << 24, static_cast<long>(a_.uri_list), 0, 0});
    // The target may answer "no" until it has looked at the data: positions go on until it accepts.
    bool accepted = false;
    for (int round = 0; round < 40 && !accepted; ++round) {
      send(a_.position, {static_cast<long>(self_), 0, (root_x_ << 16) | root_y_, static_cast<long>(time_),
                         static_cast<long>(a_.copy)});
      XClientMessageEvent status{};
      if (!wait_for(a_.status, status)) return fail("no XdndStatus from the window");
      accepted = (status.data.l[1] & 1) != 0;
    }
    if (!accepted) {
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
  long root_x_ = 0, root_y_ = 0;
  bool served_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: xdnd_source <window id> <uri-list text>");
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("no display");
  const Window target = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
  const int code = Source(d, target, argv[2]).run();
  XCloseDisplay(d);
  return code;
}
