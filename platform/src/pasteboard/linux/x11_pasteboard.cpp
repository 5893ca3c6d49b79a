// CLIPBOARD or PRIMARY through X selections. One thread owns a connection and a hidden window; every
// operation runs there, so serving other clients' requests never waits for the caller's thread.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "base/log.h"
#include "platform/pasteboard.h"

namespace platform {
namespace {

constexpr const char* kLog = "platform::pasteboard";
using Clock = std::chrono::steady_clock;
// How long an owner may take to answer one request.
constexpr auto kReplyTimeout = std::chrono::milliseconds(1000);

// Targets that ask the owner about the selection or tell it to do something, rather than name a
// form of the content. targets() filters them out, so read_all() never converts them; asking for
// DELETE, for instance, would tell the owner to delete its selection.
bool is_protocol_target(const std::string& t) {
  return t == "TARGETS" || t == "TIMESTAMP" || t == "MULTIPLE" || t == "SAVE_TARGETS" || t == "DELETE" ||
         t == "INSERT_SELECTION" || t == "INSERT_PROPERTY";
}

// Bytes that one property element takes in client memory. Xlib hands format 32 data over as an
// array of long, so on a 64-bit system three atoms fill 24 bytes, not 12.
size_t unit_size(int format) { return format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long); }

// Public calls are packed into tasks by run() and executed by loop(), which alternates between X
// events and tasks. A task that needs an answer from the server or another client sits in
// wait_for(), which keeps passing unrelated events to handle(), so requests for our own content
// are still served meanwhile. The ownership state therefore needs no lock: only the thread touches
// it. The board owns the connection it is given and closes it in the destructor.
class X11Pasteboard final : public Pasteboard {
 public:
  X11Pasteboard(Display* dpy, Selection selection) : dpy_(dpy) {
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, 0);
    // server_time() and read_incremental() both wait for PropertyNotify on this window; without
    // this mask those events would not arrive and both would run into their timeout.
    XSelectInput(dpy_, win_, PropertyChangeMask);
    selection_ = atom(selection == Selection::Primary ? "PRIMARY" : "CLIPBOARD");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    incr_ = atom("INCR");
    utf8_ = atom("UTF8_STRING");
    prop_ = atom("TIVOK_CLIP");
    stamp_prop_ = atom("TIVOK_STAMP");
    XFlush(dpy_);
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    // Started last and in the body, because loop() uses the connection and also mu_, tasks_ and
    // stop_, which are declared after thread_ and so are initialized after it.
    thread_ = std::thread([this] { loop(); });
  }

  // Must run on a thread other than the board's own, since it joins that one. The connection is
  // touched again only after the join. Destroying the window also ends our ownership of the
  // selection on the server; the lost callback is not called for that.
  ~X11Pasteboard() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake();
    thread_.join();
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
    close(wake_[0]);
    close(wake_[1]);
  }

  // Tries the targets in turn and takes the first that converts. Errors of convert() are not
  // passed on, so an empty clipboard and one without text both give an empty string. An owner that
  // never answers costs one reply timeout for each target, about three seconds in all.
  fw::Result<std::string> read_text() override {
    return run<fw::Result<std::string>>([this]() -> fw::Result<std::string> {
      for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
        auto item = convert(t);
        if (item) return std::move(item->data);
      }
      return std::string();
    });
  }

  fw::Result<std::vector<std::string>> read_targets() override {
    return run<fw::Result<std::vector<std::string>>>([this] { return targets(); });
  }

  fw::Result<ClipItem> read_target(const std::string& target) override {
    return run<fw::Result<ClipItem>>([this, target] { return convert(target); });
  }

  fw::Result<ClipContent> read_all(size_t max_bytes) override {
    return run<fw::Result<ClipContent>>([this, max_bytes]() -> fw::Result<ClipContent> {
      auto names = targets();
      if (!names) return fw::err(names.error());
      ClipContent out;
      size_t total = 0;
      for (const auto& t : *names) {
        auto item = convert(t);
        if (!item) continue;
        // The size is known only after the transfer, so max_bytes bounds what is returned, not
        // what is fetched. Later targets that still fit are kept.
        if (total + item->data.size() > max_bytes) {
          log_warn_skip(t, item->data.size(), max_bytes);
          continue;
        }
        total += item->data.size();
        out.push_back(std::move(*item));
      }
      return out;
    });
  }

  fw::Result<void> write_text(const std::string& text) override {
    ClipContent items;
    for (const auto& t : text_targets()) items.push_back({t, t == "STRING" ? "STRING" : "UTF8_STRING", 8, text});
    return write_items(items);
  }

  fw::Result<void> write_items(const ClipContent& items) override {
    // Taking the selection with no items would make us an owner that offers nothing; clearing
    // leaves it without an owner instead.
    if (items.empty()) return clear();
    return run<fw::Result<void>>([this, items]() -> fw::Result<void> {
      auto r = take();
      if (!r) return r;
      // Stored after take(), which empties items_ on its way. No event is handled between the two,
      // so no other client can be served from the empty state.
      items_ = items;
      return {};
    });
  }

  fw::Result<void> clear() override {
    return run<fw::Result<void>>([this]() -> fw::Result<void> {
      const Time t = server_time();
      // With owner_ already false, the SelectionClear that this causes for our own window is
      // ignored by lose(): the lost callback stays silent and count_ goes up once, not twice.
      drop_own();
      XSetSelectionOwner(dpy_, selection_, None, t);
      XSync(dpy_, False);
      ++count_;
      return {};
    });
  }

  fw::Result<int64_t> publish_lazy(std::vector<std::string> targets, LazyProvider provide,
                                   std::function<void()> lost) override {
    // Capturing by reference works because run() returns only when the task is done. The provider
    // and the lost callback are called later, on the board's thread.
    return run<fw::Result<int64_t>>([&]() -> fw::Result<int64_t> {
      auto r = take();
      if (!r) return fw::err(r.error());
      lazy_targets_ = std::move(targets);
      provide_ = std::move(provide);
      lost_ = std::move(lost);
      return count_;
    });
  }

  int64_t change_count() override {
    return run<int64_t>([this] { return count_; });
  }

 private:
  // Interns a name once and remembers it, which saves a round trip to the server on later uses.
  Atom atom(const std::string& name) {
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
    Atom a = XInternAtom(dpy_, name.c_str(), False);
    atoms_.emplace(name, a);
    return a;
  }
  std::string atom_name(Atom a) {
    // None is not a valid atom, and asking the server for its name would raise an X error.
    if (a == None) return {};
    char* n = XGetAtomName(dpy_, a);
    std::string s = n ? n : "";
    if (n) XFree(n);
    return s;
  }

  void log_warn_skip(const std::string& t, size_t size, size_t max) {
    fw::log::warn(kLog, "clipboard target {} ({} bytes) left out: the content would exceed {} bytes", t, size, max);
  }

  // --- the thread ---------------------------------------------------------------------------
  template <class R>
  R run(std::function<R()> task) {
    // The provider and the lost callback run on this thread and may call the board again. A queued
    // task would then wait for the very thread that is blocked on it, so it is run in place.
    if (std::this_thread::get_id() == thread_.get_id()) return task();
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto done = std::make_shared<std::promise<R>>();
    auto fut = done->get_future();
    {
      std::lock_guard lock(mu_);
      tasks_.push_back([task = std::move(task), done] { done->set_value(task()); });
    }
    wake();
    return fut.get();
  }

  // The byte stays in the pipe until loop() reads it, so a wake-up sent just before poll() starts
  // still ends that poll().
  void wake() {
    char b = 1;
    [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
  }

  void loop() {
    for (;;) {
      // Xlib may already have read events into its own queue, where poll() cannot see them. They
      // have to be drained before the thread goes to sleep.
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        // Swapped out so that tasks run without mu_ held and callers can queue more in the
        // meantime.
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t();
      // A task may have pulled events into Xlib's queue while it waited for a reply, so go round
      // to XPending() before polling.
      if (!tasks.empty()) continue;
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        [[maybe_unused]] ssize_t n = read(wake_[0], buf, sizeof buf);
      }
    }
  }

  // Waits for an event that `match` takes, handling every other event meanwhile.
  bool wait_for(const std::function<bool(XEvent&)>& match, Clock::time_point deadline) {
    for (;;) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        // The matched event is consumed here and does not reach handle().
        if (match(ev)) return true;
        handle(ev);
      }
      // The deadline covers the whole wait, however many other events come in. The remainder is
      // cut to whole milliseconds, so 0.4 ms left counts as 0 and ends the wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
  }

  // Every other event type is dropped, including a SelectionNotify that arrives after convert()
  // gave up waiting.
  void handle(XEvent& ev) {
    if (ev.type == SelectionRequest) serve(ev.xselectionrequest);
    else if (ev.type == SelectionClear && ev.xselectionclear.selection == selection_) lose();
  }

  // --- owning -------------------------------------------------------------------------------
  Time server_time() {
    // Appending zero bytes changes nothing in the property but still makes the server send a
    // PropertyNotify that carries its current time. If that does not come in time, the result is
    // CurrentTime.
    XChangeProperty(dpy_, win_, stamp_prop_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy_);
    Time t = CurrentTime;
    wait_for(
        [&](XEvent& ev) {
          if (ev.type != PropertyNotify || ev.xproperty.window != win_ || ev.xproperty.atom != stamp_prop_)
            return false;
          t = ev.xproperty.time;
          return true;
        },
        Clock::now() + kReplyTimeout);
    return t;
  }

  fw::Result<void> take() {
    // While this waits for the stamp, events that came before it are handled. A loss to another
    // client that is already on its way thus still reaches the old lost callback before drop_own()
    // forgets it.
    const Time t = server_time();
    drop_own();
    XSetSelectionOwner(dpy_, selection_, win_, t);
    // XSetSelectionOwner() reports nothing, and the server ignores it when the selection has
    // changed hands since `t`, so the owner has to be asked for.
    if (XGetSelectionOwner(dpy_, selection_) != win_) return fw::err("could not take the clipboard");
    owner_ = true;
    owned_since_ = t;
    ++count_;
    return {};
  }

  // Forgets our own content without telling anyone: a new write of ours replaces it.
  void drop_own() {
    owner_ = false;
    items_.clear();
    lazy_targets_.clear();
    provide_ = nullptr;
    lost_ = nullptr;
  }

  void lose() {
    if (!owner_) return;
    // Moved out first because drop_own() clears lost_. The callback runs last, when the board has
    // settled, so it can publish again from inside.
    auto lost = std::exchange(lost_, nullptr);
    drop_own();
    ++count_;
    if (lost) lost();
  }

  std::vector<std::string> own_targets() const {
    std::vector<std::string> out;
    if (!lazy_targets_.empty()) return lazy_targets_;
    for (const auto& it : items_) out.push_back(it.target);
    return out;
  }

  std::optional<ClipItem> own_item(const std::string& target) {
    if (!lazy_targets_.empty()) {
      if (std::find(lazy_targets_.begin(), lazy_targets_.end(), target) == lazy_targets_.end()) return std::nullopt;
      auto data = provide_ ? provide_(target) : std::nullopt;
      if (!data) return std::nullopt;
      // Text goes out typed as UTF8_STRING unless STRING itself was asked for: "text/plain" gives
      // UTF8_STRING, "STRING" stays STRING, "image/png" stays image/png.
      const std::string type = is_text_target(target) && target != "STRING" ? "UTF8_STRING" : target;
      return ClipItem{target, type, 8, std::move(*data)};
    }
    for (const auto& it : items_)
      if (it.target == target) return it;
    return std::nullopt;
  }

  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // None tells the requestor that it was refused. It is replaced only once data has been stored
    // on the requestor's window, so every path that stores nothing ends as a refusal.
    reply.property = None;
    // Old clients may leave the property unset; by convention the target atom then names it.
    const Atom prop = req.property == None ? req.target : req.property;
    if (owner_ && req.selection == selection_) {
      const std::string target = atom_name(req.target);
      if (req.target == targets_) {
        std::vector<Atom> list = {targets_, timestamp_};
        for (const auto& t : own_targets()) list.push_back(atom(t));
        std::vector<long> longs(list.begin(), list.end());
        XChangeProperty(dpy_, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(longs.data()), static_cast<int>(longs.size()));
        reply.property = prop;
      } else if (req.target == timestamp_) {
        long t = static_cast<long>(owned_since_);
        XChangeProperty(dpy_, req.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        reply.property = prop;
      } else if (auto item = own_item(target)) {
        // The server states its limit in units of 4 bytes, and 1024 bytes are kept back for the
        // request around the data: 65535 units give 262140 - 1024 = 261116 bytes. The extended
        // limit is 0 when the server does not support it. Larger items are refused.
        const size_t max = static_cast<size_t>(XExtendedMaxRequestSize(dpy_) ? XExtendedMaxRequestSize(dpy_)
                                                                             : XMaxRequestSize(dpy_)) * 4 - 1024;
        if (item->data.size() <= max) {
          XChangeProperty(dpy_, req.requestor, prop, atom(item->type), item->format, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(item->data.data()),
                          static_cast<int>(item->data.size() / unit_size(item->format)));
          reply.property = prop;
          if (is_text_target(target) || is_html_target(target)) count_text_read();
        }
      }
    }
    // Sent after the property is written, so the data is there when the requestor looks, and sent
    // for refusals too, so that it does not wait in vain.
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy_);
  }

  // --- reading ------------------------------------------------------------------------------
  fw::Result<std::vector<std::string>> targets() {
    if (owner_) return own_targets();
    auto item = convert("TARGETS");
    if (!item) return fw::err(item.error());
    std::vector<std::string> out;
    // An answer that is not a list of atoms counts as no targets, not as an error.
    if (item->format != 32) return out;
    const auto* atoms = reinterpret_cast<const long*>(item->data.data());
    for (size_t i = 0; i < item->data.size() / sizeof(long); ++i) {
      std::string n = atom_name(static_cast<Atom>(atoms[i]));
      if (!n.empty() && !is_protocol_target(n)) out.push_back(std::move(n));
    }
    return out;
  }

  struct Prop {
    Atom type = None;
    int format = 8;
    std::string data;
  };
  // Reads the whole property and deletes it in one call; in an INCR transfer that deletion asks
  // the owner for the next chunk. A property that does not exist comes back with type None and no
  // data.
  Prop take_property() {
    Prop p;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // The length is counted in units of 4 bytes, hence the division.
    if (XGetWindowProperty(dpy_, win_, prop_, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success) {
      p.type = type;
      p.format = format ? format : 8;
      // `n` counts elements, not bytes, so it is scaled by the size Xlib uses in memory.
      if (data) p.data.assign(reinterpret_cast<char*>(data), n * unit_size(p.format));
    }
    if (data) XFree(data);
    return p;
  }

  fw::Result<ClipItem> convert(const std::string& target) {
    if (owner_) {
      if (target == "TARGETS") return fw::err("TARGETS of our own content are read directly");
      if (auto item = own_item(target)) return *item;
      return fw::err("the clipboard has no {}", target);
    }
    if (XGetSelectionOwner(dpy_, selection_) == None) return fw::err("the clipboard is empty");
    // Removes what an earlier transfer may have left, so that it cannot be read as the answer to
    // this one.
    XDeleteProperty(dpy_, win_, prop_);
    XConvertSelection(dpy_, selection_, atom(target), prop_, win_, CurrentTime);
    XFlush(dpy_);
    Atom got = None;
    const auto deadline = Clock::now() + kReplyTimeout;
    const bool answered = wait_for(
        [&](XEvent& ev) {
          if (ev.type != SelectionNotify || ev.xselection.requestor != win_ || ev.xselection.selection != selection_)
            return false;
          got = ev.xselection.property;
          return true;
        },
        deadline);
    if (!answered) return fw::err("the clipboard owner did not answer for {}", target);
    if (got == None) return fw::err("the clipboard has no {}", target);
    Prop p = take_property();
    // take_property() has just deleted the INCR marker, which is the owner's signal to start
    // sending.
    if (p.type == incr_) return read_incremental(target);
    return ClipItem{target, atom_name(p.type), p.format, std::move(p.data)};
  }

  // The INCR transfer: the owner writes the property chunk by chunk, each time we delete it.
  fw::Result<ClipItem> read_incremental(const std::string& target) {
    ClipItem item{target, "", 8, ""};
    for (;;) {
      // Each chunk gets its own timeout, so a long transfer goes on as long as the owner keeps
      // sending.
      bool got = wait_for(
          [&](XEvent& ev) {
            // Our own deletions raise PropertyNotify as well, with state PropertyDelete, and must
            // not pass for a chunk.
            return ev.type == PropertyNotify && ev.xproperty.window == win_ && ev.xproperty.atom == prop_ &&
                   ev.xproperty.state == PropertyNewValue;
          },
          Clock::now() + kReplyTimeout);
      if (!got) return fw::err("the clipboard owner stopped sending {}", target);
      Prop p = take_property();
      // An empty chunk marks the end: chunks of 65536, 65536, 10 and 0 bytes give an item of
      // 131082.
      if (p.data.empty()) return item;
      item.type = atom_name(p.type);
      item.format = p.format;
      item.data += p.data;
    }
  }

  Display* dpy_;
  Window win_;
  Atom selection_, targets_, timestamp_, incr_, utf8_, prop_, stamp_prop_;
  std::map<std::string, Atom> atoms_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  // Guards only tasks_ and stop_.
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;

  // Touched only on the thread.
  bool owner_ = false;
  Time owned_since_ = CurrentTime;
  ClipContent items_;
  // Not empty means the content is lazy; items_ is empty then, since take() clears both before
  // either is filled.
  std::vector<std::string> lazy_targets_;
  LazyProvider provide_;
  std::function<void()> lost_;
  int64_t count_ = 1;
};

}  // namespace

// A null `display` makes Xlib use the DISPLAY variable. Each board opens a connection of its own,
// which it then owns.
fw::Result<std::shared_ptr<Pasteboard>> make_x11_pasteboard(const char* display, Selection selection) {
  Display* dpy = XOpenDisplay(display);
  if (!dpy) return fw::err("cannot open the X display {}", display ? display : "(DISPLAY)");
  return std::shared_ptr<Pasteboard>(std::make_shared<X11Pasteboard>(dpy, selection));
}

}  // namespace platform
