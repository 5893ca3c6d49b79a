/*
 * Follows one folder through inotify on a thread of its own and merges bursts of changes into a
 * single callback. The constructor starts the thread only once both descriptors exist; if any step
 * fails, the object stays idle. The thread waits on the folder and on a stop event, which the
 * destructor raises before joining it. The callback runs on that thread, so it must not destroy
 * the watch.
 */
#include "managers/model/models_folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "log_target.h"

namespace tivok {
namespace {
constexpr const char* kLog = TIVOK_LOG_TARGET("managers::model");
// A file being copied in counts when its writer closes it, not at each write. The last two flags
// concern the folder itself.
constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

// Finishing a download still counts: renaming "m.gguf.partial" to "m.gguf" reports the new name as
// moved in.
bool is_watched_model_name(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  return !ends_with(name, ".partial") && !ends_with(name, ".extracting");
}

ModelsFolderWatch::ModelsFolderWatch(std::filesystem::path folder, std::function<void()> changed,
                                     std::chrono::milliseconds quiet)
    : folder_(std::move(folder)), changed_(std::move(changed)), quiet_(quiet) {
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) {
    fw::log::warn(kLog, "Cannot watch the models folder: {}", std::strerror(errno));
    return;
  }
  if (::inotify_add_watch(inotify_, folder_.c_str(), kMask) < 0) {
    fw::log::warn(kLog, "Cannot watch the models folder {}: {}", folder_.string(), std::strerror(errno));
    ::close(inotify_);
    inotify_ = -1;
    return;
  }
  stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_ < 0) {
    ::close(inotify_);
    inotify_ = -1;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

ModelsFolderWatch::~ModelsFolderWatch() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    // run() still uses both descriptors, so they are closed only after the thread has ended.
    thread_.join();
  }
  if (stop_ >= 0) ::close(stop_);
  if (inotify_ >= 0) ::close(inotify_);
}

void ModelsFolderWatch::run() {
  alignas(inotify_event) std::array<char, 8192> buffer{};
  bool pending = false;
  for (;;) {
    // Each wake-up restarts the quiet time: with 400 ms, changes at 0, 300 and 600 ms give one
    // call at about 1000 ms.
    std::array<pollfd, 2> fds{{{stop_, POLLIN, 0}, {inotify_, POLLIN, 0}}};
    // While a change is pending, wait for quiet; otherwise wait for the next change.
    const int ready = ::poll(fds.data(), fds.size(), pending ? int(quiet_.count()) : -1);
    if (ready < 0 && errno == EINTR) continue;
    // A stop request ends the thread without reporting a pending change.
    if (ready < 0 || (fds[0].revents & POLLIN)) return;
    if (ready == 0) {
      pending = false;
      changed_();
      continue;
    }
    // The descriptor does not block, so this reads until nothing is left; one read can hold
    // several events.
    for (;;) {
      const ssize_t n = ::read(inotify_, buffer.data(), buffer.size());
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          fw::log::warn(kLog, "The models folder {} went away; it is no longer watched", folder_.string());
          // No later timeout will come, so a waiting change is reported now.
          if (pending) changed_();
          return;
        }
        if (e->len > 0 && is_watched_model_name(e->name)) pending = true;
        // `len` includes the padding after the name, so this lands on the next event.
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
  }
}

}  // namespace tivok
