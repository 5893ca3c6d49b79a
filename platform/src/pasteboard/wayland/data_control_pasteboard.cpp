// The Wayland clipboard or primary selection through the compositor's data-control protocol, which
// works without a focused surface of ours. One thread owns the connection; every operation runs
// there, so other clients' requests are served while the caller waits.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "base/log.h"
#include "platform/pasteboard.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace platform {
namespace {

constexpr const char* kLog = "platform::pasteboard";
using Clock = std::chrono::steady_clock;
// How long the other end of a transfer may stall before we give up on it.
constexpr auto kStallTimeout = std::chrono::seconds(5);
// The text types in the order we prefer to read them.
const char* const kReadTextOrder[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};

// Waits until `fd` is ready for `events`; false after kStallTimeout without progress.
bool wait_fd(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStallTimeout).count()));
    // This also covers an error or a hang-up on the descriptor, which the caller's next read or
    // write then reports.
    if (n > 0) return true;
    if (n == 0) return false;
    // A signal starts the wait again with the full timeout.
    if (errno != EINTR) return false;
  }
}

// How often a transfer that waits for its reader to empty the pipe is looked at.
constexpr int kDrainPollMs = 2;

// Writes all of `data` to the pipe of a receiving client; false when the reader went away first.
bool write_all(int fd, const std::string& data) {
  // On a blocking pipe a full buffer would hold the thread inside write(). This way it returns
  // EAGAIN, and wait_fd() limits how long the reader may stall.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_fd(fd, POLLOUT)) continue;
    if (n < 0 && errno == EPIPE) {
      // SIGPIPE is blocked on this thread; take the pending one so it never fires later.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      sigtimedwait(&set, nullptr, &zero);
    }
    // Reached when the reader closed its end, stalled for the whole timeout, or the write failed
    // in another way.
    fw::log::debug(kLog, "a clipboard reader stopped after {} of {} bytes", done, data.size());
    return false;
  }
  return true;
}

// Bytes written to the pipe that its reader has not taken yet; 0 also when that cannot be told.
int unread_bytes(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

// connect() sets everything up on the caller's thread, then loop() takes over and public calls
// reach it as tasks through run(). Wayland events arrive as callbacks while the connection is
// dispatched, either in loop() or inside the round trips that tasks make. They keep the two offer
// slots up to date, serve our own content and report its loss. Apart from the task queue and the
// stop flag, the state belongs to the thread and has no lock. The board owns the connection and
// disconnects it in the destructor.
class DataControlPasteboard final : public Pasteboard {
 public:
  DataControlPasteboard(wl_display* dpy, Selection selection) : dpy_(dpy), selection_(selection) {}

  // Binds the globals and reads the current selection; on the caller's thread, before the loop runs.
  fw::Result<void> connect() {
    registry_ = wl_display_get_registry(dpy_);
    // libwayland keeps the pointer to a listener and does not copy it, so the listeners here are
    // static.
    static const wl_registry_listener registry_listener = {
        [](void* self, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
          static_cast<DataControlPasteboard*>(self)->global(reg, name, iface, version);
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry_, &registry_listener, this);
    // The first round trip brings in the globals, which global() binds; only after it can the
    // manager and the seat be checked.
    if (wl_display_roundtrip(dpy_) < 0) return fw::err("the Wayland compositor did not answer");
    if (!manager_)
      return fw::err("the Wayland compositor offers no clipboard access (zwlr_data_control_manager_v1)");
    if (!seat_) return fw::err("the Wayland compositor has no seat");
    // The protocol has primary selection requests and events from version 2 on.
    if (selection_ == Selection::Primary && zwlr_data_control_manager_v1_get_version(manager_) < 2)
      return fw::err("the Wayland compositor offers no primary selection through data-control");
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
    static const zwlr_data_control_device_v1_listener device_listener = {
        [](void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
          static_cast<DataControlPasteboard*>(self)->new_offer(offer);
        },
        [](void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
          static_cast<DataControlPasteboard*>(self)->selection_changed(Selection::Clipboard, offer);
        },
        [](void* self, zwlr_data_control_device_v1*) { static_cast<DataControlPasteboard*>(self)->finished_ = true; },
        [](void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
          static_cast<DataControlPasteboard*>(self)->selection_changed(Selection::Primary, offer);
        }};
    zwlr_data_control_device_v1_add_listener(device_, &device_listener, this);
    // The second round trip delivers the current selection, so a read that comes first thing
    // already has an offer to work with.
    if (wl_display_roundtrip(dpy_) < 0) return fw::err("the Wayland compositor did not answer");
    if (pipe2(wake_, O_CLOEXEC) != 0) return fw::err("cannot create a pipe: {}", std::strerror(errno));
    // Started only when every step has succeeded. After an earlier error thread_ is not joinable,
    // which is what the destructor checks.
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  ~DataControlPasteboard() override {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stop_ = true;
      }
      wake();
      thread_.join();
    }
    // The thread is gone by now, so its state can be used from here without a lock. The lost
    // callback is not called.
    drop_own();
    // Bytes already in a pipe stay readable for the other client after our end is closed.
    for (const auto& t : transfers_) close(t.fd);
    for (auto& [offer, mimes] : offers_) zwlr_data_control_offer_v1_destroy(offer);
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    // Gets the destroy requests above to the compositor before the connection is closed.
    wl_display_roundtrip(dpy_);
    wl_display_disconnect(dpy_);
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }

  fw::Result<std::string> read_text() override {
    return run<fw::Result<std::string>>([this]() -> fw::Result<std::string> {
      // Unlike the case of a clipboard without text, which gives an empty string, a lost
      // connection is reported as an error.
      if (auto r = sync(); !r) return fw::err(r.error());
      const auto offered = targets();
      for (const char* t : kReadTextOrder) {
        if (std::find(offered.begin(), offered.end(), t) == offered.end()) continue;
        // When a transfer fails, the next text type is tried.
        if (auto item = fetch(t)) return std::move(item->data);
      }
      return std::string();
    });
  }

  fw::Result<std::vector<std::string>> read_targets() override {
    return run<fw::Result<std::vector<std::string>>>([this]() -> fw::Result<std::vector<std::string>> {
      if (auto r = sync(); !r) return fw::err(r.error());
      // Tells an empty clipboard, which is an error here, from an offer that names no types, which
      // gives an empty list.
      if (!owner_ && !current()) return fw::err("the clipboard is empty");
      return targets();
    });
  }

  fw::Result<ClipItem> read_target(const std::string& target) override {
    return run<fw::Result<ClipItem>>([this, target]() -> fw::Result<ClipItem> {
      if (auto r = sync(); !r) return fw::err(r.error());
      return fetch(target);
    });
  }

  fw::Result<ClipContent> read_all(size_t max_bytes) override {
    return run<fw::Result<ClipContent>>([this, max_bytes]() -> fw::Result<ClipContent> {
      if (auto r = sync(); !r) return fw::err(r.error());
      if (!owner_ && !current()) return fw::err("the clipboard is empty");
      ClipContent out;
      size_t total = 0;
      // targets() returns a copy, so the loop does not depend on the board's state, which a
      // provider called through fetch() may change.
      for (const auto& t : targets()) {
        auto item = fetch(t);
        if (!item) continue;
        // Measured after the transfer, so a target that is too big is still read in full and then
        // left out, while smaller ones after it can still be added.
        if (total + item->data.size() > max_bytes) {
          fw::log::warn(kLog, "clipboard target {} ({} bytes) left out: the content would exceed {} bytes", t,
                        item->data.size(), max_bytes);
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
    for (const auto& t : text_targets()) items.push_back({t, t, 8, text});
    return write_items(items);
  }

  fw::Result<void> write_items(const ClipContent& items) override {
    if (items.empty()) return clear();
    return run<fw::Result<void>>([this, items]() -> fw::Result<void> {
      std::vector<std::string> names;
      for (const auto& it : items) names.push_back(it.target);
      // The names must be announced while the source is being set up, so take() needs them in
      // advance. The items themselves are stored afterwards, because take() empties items_.
      auto r = take(names);
      if (!r) return r;
      items_ = items;
      return {};
    });
  }

  fw::Result<void> clear() override {
    return run<fw::Result<void>>([this]() -> fw::Result<void> {
      if (auto r = alive(); !r) return r;
      drop_own();
      // A null source asks the compositor to empty the selection, whoever set it.
      set_selection(nullptr);
      if (wl_display_roundtrip(dpy_) < 0) return fw::err("the Wayland connection is lost");
      ++count_;
      return {};
    });
  }

  fw::Result<int64_t> publish_lazy(std::vector<std::string> targets, LazyProvider provide,
                                   std::function<void()> lost) override {
    return run<fw::Result<int64_t>>([&]() -> fw::Result<int64_t> {
      // take() still needs the names, so `targets` is moved from only after it. The references
      // stay valid because run() waits for the task.
      auto r = take(targets);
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
  // Binds the first manager and the first seat that are announced and ignores others. The
  // manager's version is capped at 2: a compositor with version 3 is used as 2, one with version 1
  // stays at 1, and connect() then turns down the primary selection.
  void global(wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
    if (std::strcmp(iface, zwlr_data_control_manager_v1_interface.name) == 0 && !manager_) {
      manager_ = static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(reg, name, &zwlr_data_control_manager_v1_interface, std::min<uint32_t>(version, 2)));
    } else if (std::strcmp(iface, wl_seat_interface.name) == 0 && !seat_) {
      seat_ = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
    }
  }

  // --- offers of other clients ----------------------------------------------------------------
  void new_offer(zwlr_data_control_offer_v1* offer) {
    // Creates the entry at once, so an offer that never names a type is still known and gets
    // destroyed in the end.
    offers_[offer];
    static const zwlr_data_control_offer_v1_listener listener = {
        [](void* self, zwlr_data_control_offer_v1* o, const char* mime) {
          static_cast<DataControlPasteboard*>(self)->offers_[o].push_back(mime);
        }};
    // The compositor sends the type names right after it announces the offer, so the listener has
    // to be attached inside this callback or they would be missed.
    zwlr_data_control_offer_v1_add_listener(offer, &listener, this);
  }

  void selection_changed(Selection which, zwlr_data_control_offer_v1* offer) {
    auto& slot = which == Selection::Primary ? primary_offer_ : clipboard_offer_;
    // The replaced offer is ours to destroy, unless it is the same one again or the other slot
    // still points to it; in those cases destroying it would leave a dangling pointer in a slot.
    if (slot && slot != offer && slot != (which == Selection::Primary ? clipboard_offer_ : primary_offer_)) {
      zwlr_data_control_offer_v1_destroy(slot);
      offers_.erase(slot);
    }
    // A null offer means that the selection is now empty.
    slot = offer;
  }

  zwlr_data_control_offer_v1* current() const {
    return selection_ == Selection::Primary ? primary_offer_ : clipboard_offer_;
  }

  // --- the thread -----------------------------------------------------------------------------
  template <class R>
  R run(std::function<R()> task) {
    // A provider or a lost callback may call the board from its own thread. Waiting for a queued
    // task there would never end, so the task runs directly.
    if (std::this_thread::get_id() == thread_.get_id()) return task();
    auto done = std::make_shared<std::promise<R>>();
    auto fut = done->get_future();
    {
      std::lock_guard lock(mu_);
      // The promise is held by a shared pointer because std::function must be copyable.
      tasks_.push_back([task = std::move(task), done] { done->set_value(task()); });
    }
    wake();
    return fut.get();
  }

  void wake() {
    char b = 1;
    [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
  }

  void loop() {
    // A reader that closes its pipe early must not end the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // The mask belongs to this thread alone. With the signal blocked, a write to a closed pipe
    // fails with EPIPE, which write_all() deals with.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        tasks.swap(tasks_);
      }
      // Run without mu_ held, so callers can queue further tasks meanwhile.
      for (auto& t : tasks) t();
      finish_transfers();
      // An error on a Wayland connection is final. Polling its descriptor again could return at
      // once every time and spin, so from here on only the wake pipe is watched; tasks still run
      // and find the error through alive().
      if (wl_display_get_error(dpy_) != 0) {
        // The compositor went away: answer the callers until we are stopped.
        pollfd fd{wake_[0], POLLIN, 0};
        poll(&fd, 1, -1);
        drain_wake();
        continue;
      }
      while (wl_display_prepare_read(dpy_) != 0) wl_display_dispatch_pending(dpy_);
      // Sends the requests that tasks and callbacks have made before the thread goes to sleep.
      wl_display_flush(dpy_);
      pollfd fds[2] = {{wl_display_get_fd(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // Nothing wakes us when a reader empties its pipe, so while transfers are open the loop
      // looks every 2 ms; otherwise it sleeps until something happens.
      poll(fds, 2, transfers_.empty() ? -1 : kDrainPollMs);
      // Each successful wl_display_prepare_read() must be followed by either a read or a cancel,
      // so both outcomes of the poll are covered.
      if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) wl_display_read_events(dpy_);
      else wl_display_cancel_read(dpy_);
      if (fds[1].revents & POLLIN) drain_wake();
      wl_display_dispatch_pending(dpy_);
    }
  }

  void drain_wake() {
    // One read takes several wake-ups together. That loses nothing, because loop() empties the
    // whole queue each time round.
    char buf[64];
    [[maybe_unused]] ssize_t n = read(wake_[0], buf, sizeof buf);
  }

  fw::Result<void> alive() {
    // The compositor can also retire the data-control device while the connection itself stays up;
    // finished_ records that.
    if (wl_display_get_error(dpy_) != 0 || finished_) return fw::err("the Wayland connection is lost");
    return {};
  }

  // Every event the compositor sent before now has been handled: a selection another client just
  // set is seen.
  fw::Result<void> sync() {
    if (auto r = alive(); !r) return r;
    if (wl_display_roundtrip(dpy_) < 0) return fw::err("the Wayland connection is lost");
    return {};
  }

  // --- owning ---------------------------------------------------------------------------------
  void set_selection(zwlr_data_control_source_v1* source) {
    if (selection_ == Selection::Primary) zwlr_data_control_device_v1_set_primary_selection(device_, source);
    else zwlr_data_control_device_v1_set_selection(device_, source);
  }

  fw::Result<void> take(const std::vector<std::string>& targets) {
    if (auto r = alive(); !r) return r;
    auto* source = zwlr_data_control_manager_v1_create_data_source(manager_);
    static const zwlr_data_control_source_v1_listener listener = {
        [](void* self, zwlr_data_control_source_v1* s, const char* mime, int32_t fd) {
          static_cast<DataControlPasteboard*>(self)->serve(s, mime, fd);
        },
        [](void* self, zwlr_data_control_source_v1* s) { static_cast<DataControlPasteboard*>(self)->cancelled(s); }};
    zwlr_data_control_source_v1_add_listener(source, &listener, this);
    // All types have to be offered before the source becomes the selection; the protocol does not
    // allow adding more later.
    for (const auto& t : targets) zwlr_data_control_source_v1_offer(source, t.c_str());
    set_selection(source);
    // The old source goes only now, so that the selection never passes through empty.
    drop_own();
    // Stored after drop_own(), which destroys whatever source_ points to; the other way round it
    // would destroy the new source.
    source_ = source;
    owner_ = true;
    ++count_;
    // If the compositor cancels the new source at once, the event is dispatched in this round
    // trip. cancelled() then resets source_ to null, and the comparison below turns that into an
    // error.
    if (wl_display_roundtrip(dpy_) < 0) return fw::err("the Wayland connection is lost");
    if (source_ != source) return fw::err("could not take the clipboard");
    return {};
  }

  // Forgets our own content without telling anyone: a new write of ours replaces it.
  void drop_own() {
    owner_ = false;
    items_.clear();
    lazy_targets_.clear();
    provide_ = nullptr;
    lost_ = nullptr;
    if (source_) zwlr_data_control_source_v1_destroy(source_);
    source_ = nullptr;
  }

  void cancelled(zwlr_data_control_source_v1* source) {
    // The event concerns a source that is not our present content, so it is only cleaned up; the
    // state and the lost callback are left alone.
    if (source != source_) {
      zwlr_data_control_source_v1_destroy(source);
      return;
    }
    // Taken out before drop_own() clears it, and called last, so the callback finds the board
    // already without content and may publish anew.
    auto lost = std::exchange(lost_, nullptr);
    drop_own();
    ++count_;
    if (lost) lost();
  }

  std::vector<std::string> own_targets() const {
    if (!lazy_targets_.empty()) return lazy_targets_;
    std::vector<std::string> out;
    for (const auto& it : items_) out.push_back(it.target);
    return out;
  }

  // Lazy and stored content never mix: while lazy targets are set, only they are looked at. The
  // provider is asked only for names that were offered, and it may still decline by returning
  // nothing.
  std::optional<ClipItem> own_item(const std::string& target) {
    if (!lazy_targets_.empty()) {
      if (std::find(lazy_targets_.begin(), lazy_targets_.end(), target) == lazy_targets_.end()) return std::nullopt;
      auto data = provide_ ? provide_(target) : std::nullopt;
      if (!data) return std::nullopt;
      return ClipItem{target, target, 8, std::move(*data)};
    }
    for (const auto& it : items_)
      if (it.target == target) return it;
    return std::nullopt;
  }

  // Owns `fd` from here on: it either moves into transfers_ or is closed before returning. A
  // request that cannot be served is closed without data, which the reader sees as an empty
  // transfer.
  void serve(zwlr_data_control_source_v1* source, const char* mime, int fd) {
    const std::string target = mime;
    if (source == source_ && owner_) {
      if (auto item = own_item(target); item && write_all(fd, item->data)) {
        // The read counts once the reader has taken the bytes out of the pipe: until then a
        // change of the selection can still cost the target its paste (a toolkit drops a
        // transfer of an offer that is no longer the selection).
        transfers_.push_back({fd, is_text_target(target) || is_html_target(target), Clock::now() + kStallTimeout});
        // Settles the transfer at once if the pipe is already empty, as it is for empty data,
        // instead of waiting for the next turn of the loop.
        finish_transfers();
        return;
      }
    }
    close(fd);
  }

  // Closes the pipes whose readers took every byte (counting the text reads), and those whose
  // readers went away or stalled.
  void finish_transfers() {
    const auto now = Clock::now();
    std::erase_if(transfers_, [&](const Transfer& t) {
      // When the count cannot be read, unread_bytes() gives 0 and the transfer is taken as
      // complete.
      const bool drained = unread_bytes(t.fd) == 0;
      // With no events asked for, poll() reports only errors and hang-ups, here meaning that the
      // read end is closed. The zero timeout keeps it from blocking.
      pollfd p{t.fd, 0, 0};
      const bool gone = poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP));
      // The deadline is fixed when the transfer is queued and partial reads do not extend it: with
      // 1000 bytes left the pipe stays open after 3 seconds and is closed once 5 have passed.
      if (!drained && !gone && now < t.deadline) return false;
      // Closing is also what gives the reader its end of file.
      close(t.fd);
      // A reader that took everything and then closed its end is both drained and gone, and still
      // counts.
      if (drained && t.text) count_text_read();
      if (!drained) fw::log::debug(kLog, "a clipboard reader {} before it read everything", gone ? "went away" : "stalled");
      return true;
    });
  }

  // --- reading --------------------------------------------------------------------------------
  std::vector<std::string> targets() {
    if (owner_) return own_targets();
    auto* offer = current();
    if (!offer) return {};
    return offers_[offer];
  }

  fw::Result<ClipItem> fetch(const std::string& target) {
    // Our own content is answered directly. Through the compositor, the read below would wait for
    // serve(), which runs on this same thread.
    if (owner_) {
      if (auto item = own_item(target)) return *item;
      return fw::err("the clipboard has no {}", target);
    }
    auto* offer = current();
    if (!offer) return fw::err("the clipboard is empty");
    const auto& mimes = offers_[offer];
    if (std::find(mimes.begin(), mimes.end(), target) == mimes.end()) return fw::err("the clipboard has no {}", target);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return fw::err("cannot create a pipe: {}", std::strerror(errno));
    zwlr_data_control_offer_v1_receive(offer, target.c_str(), fds[1]);
    // The request must leave before the read starts, or the owner would not know that it has to
    // send.
    wl_display_flush(dpy_);
    // The read ends only when every write end is closed, ours included.
    close(fds[1]);
    ClipItem item{target, target, 8, ""};
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        // A read returns at most 65536 bytes, so 150000 bytes take at least three rounds; the end
        // of file completes the item.
        item.data.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait_fd(fds[0], POLLIN)) continue;
      close(fds[0]);
      return fw::err("reading {} from the clipboard failed: {}", target, std::strerror(errno));
    }
    close(fds[0]);
    return item;
  }

  wl_display* dpy_;
  Selection selection_;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  // Guards only tasks_ and stop_.
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;

  // Touched only on the thread (and before it starts).
  std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers_;
  zwlr_data_control_offer_v1* clipboard_offer_ = nullptr;
  zwlr_data_control_offer_v1* primary_offer_ = nullptr;
  bool finished_ = false;
  // Set and cleared together with owner_. serve() and cancelled() compare against it to recognise
  // events for our present content.
  zwlr_data_control_source_v1* source_ = nullptr;
  bool owner_ = false;
  // Pipes written in full, open until their readers have emptied them.
  struct Transfer {
    // Owned by the entry; whoever removes the entry closes it.
    int fd;
    bool text;
    Clock::time_point deadline;
  };
  std::vector<Transfer> transfers_;
  ClipContent items_;
  // Not empty means that the content is lazy and provide_ makes the bytes when they are asked for.
  std::vector<std::string> lazy_targets_;
  LazyProvider provide_;
  std::function<void()> lost_;
  // Raised by our own take, by clear() and by losing our content to another client.
  int64_t count_ = 1;
};

}  // namespace

// A null `display` makes libwayland use the WAYLAND_DISPLAY variable.
fw::Result<std::shared_ptr<Pasteboard>> make_wayland_pasteboard(const char* display, Selection selection) {
  wl_display* dpy = wl_display_connect(display);
  if (!dpy) return fw::err("cannot connect to the Wayland display {}", display ? display : "(WAYLAND_DISPLAY)");
  auto board = std::make_shared<DataControlPasteboard>(dpy, selection);
  // The board already owns the connection here, so when connect() fails its destructor releases
  // whatever was bound and disconnects.
  if (auto r = board->connect(); !r) return fw::err(r.error());
  return std::shared_ptr<Pasteboard>(std::move(board));
}

}  // namespace platform
