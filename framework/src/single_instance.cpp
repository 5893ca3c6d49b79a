#include "fw/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "fw/app.h"
#include "base/log.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTarget = "fw::single_instance";
constexpr size_t kMaxMessage = 1 << 20;
constexpr int kTimeoutMs = 5000;
constexpr size_t kMaxPending = 16;  // hand-overs read at the same time
constexpr std::string_view kAck = "ok\n";

Result<sockaddr_un> address(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket.native();
  if (p.size() >= sizeof addr.sun_path) return err("socket path too long: {}", p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  int n;
  do n = ::poll(&p, 1, kTimeoutMs);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, at most `limit` bytes.
std::optional<std::string> read_all(int fd, size_t limit) {
  std::string out;
  char buf[4096];
  while (true) {
    if (!wait_for(fd, POLLIN)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

Result<fs::path> private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err("cannot create {}: {}", dir.string(), std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return err("cannot inspect {}: {}", dir.string(), std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return err("{} is not a folder of this user", dir.string());
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return err("cannot make {} private: {}", dir.string(), std::strerror(errno));
  return dir;
}

class SingleInstancePlugin : public Plugin {
 public:
  SingleInstancePlugin(std::string app_id, SecondLaunch self, std::function<void(App&, SecondLaunch)> on_second)
      : app_id_(std::move(app_id)), self_(std::move(self)), on_second_(std::move(on_second)) {}
  std::string_view name() const override { return "single-instance"; }

  Result<void> init(App& app) override {
    FW_TRY_ASSIGN(fs::path dir, instance_channel_dir(app_id_));
    const fs::path socket = dir / "instance.sock";
    for (int attempt = 0; attempt < 2; ++attempt) {
      FW_TRY_ASSIGN(ForwardOutcome outcome, forward_to_instance(socket, self_));
      if (outcome == ForwardOutcome::HandedOver) {
        log::info(kTarget, "Another instance is running; handed this launch over to it");
        std::exit(0);
      }
      auto channel = InstanceChannel::listen(socket, ::getuid(), [&app, this](SecondLaunch launch) {
        app.run_on_main_thread([&app, this, launch = std::move(launch)]() mutable { on_second_(app, std::move(launch)); });
      });
      if (channel) {
        channel_ = std::move(channel).value();
        return {};
      }
      if (attempt == 1) return err(channel.error());
    }
    return {};
  }

 private:
  std::string app_id_;
  SecondLaunch self_;
  std::function<void(App&, SecondLaunch)> on_second_;
  std::unique_ptr<InstanceChannel> channel_;
};

}  // namespace

Result<fs::path> instance_channel_dir(const std::string& app_id) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // A runtime folder that is named but missing is no place for the channel: fall back to /tmp.
  if (runtime && *runtime && fs::is_directory(runtime, ec)) return private_dir(fs::path(runtime) / app_id);
  return private_dir(fs::temp_directory_path() / fmt::format("{}-{}", app_id, ::getuid()));
}

Result<std::unique_ptr<InstanceChannel>> InstanceChannel::listen(const fs::path& socket, uid_t allowed_uid, Handler handler) {
  FW_TRY_ASSIGN(sockaddr_un addr, address(socket));
  std::unique_ptr<InstanceChannel> ch(new InstanceChannel());
  ch->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ch->fd_ < 0) return err("socket: {}", std::strerror(errno));
  ::unlink(socket.c_str());  // nobody answered on it: a stale socket of an ended instance
  if (::bind(ch->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return err("cannot bind {}: {}", socket.string(), std::strerror(errno));
  ::chmod(socket.c_str(), 0700);
  if (::listen(ch->fd_, 8) != 0) return err("listen: {}", std::strerror(errno));
  if (::pipe2(ch->wake_, O_CLOEXEC) != 0) return err("pipe: {}", std::strerror(errno));
  ch->allowed_uid_ = allowed_uid;
  ch->handler_ = std::move(handler);
  ch->path_ = socket;
  ch->thread_ = std::thread([c = ch.get()] { c->serve(); });
  return ch;
}

InstanceChannel::~InstanceChannel() {
  if (wake_[1] >= 0) {
    [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  for (int f : wake_)
    if (f >= 0) ::close(f);
}

namespace {

// A hand-over in the making: what the peer has sent so far, and when it must be complete.
struct Pending {
  int fd;
  std::string text;
  std::chrono::steady_clock::time_point deadline;
};

bool peer_of_user(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == uid) return true;
  log::warn(kTarget, "Refused a hand-over from user id {}", cred.uid);
  return false;
}

std::optional<SecondLaunch> parse_launch(const std::string& text) {
  json msg = json::parse(text, nullptr, false);
  if (!msg.is_object() || !msg["args"].is_array() || !msg["cwd"].is_string()) return std::nullopt;
  SecondLaunch l;
  for (const auto& a : msg["args"])
    if (a.is_string()) l.args.push_back(a.get<std::string>());
  l.cwd = msg["cwd"].get<std::string>();
  return l;
}

}  // namespace

// Every peer is read at once, each under its own deadline for the whole message: a peer that
// sends slowly or not at all holds up no other launch.
void InstanceChannel::serve() {
  using Clock = std::chrono::steady_clock;
  std::vector<Pending> pending;
  auto drop = [&](size_t i) {
    ::close(pending[i].fd);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (true) {
    std::vector<pollfd> fds = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int timeout = -1;
    const auto now = Clock::now();
    for (const auto& p : pending) {
      fds.push_back({p.fd, POLLIN, 0});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count() + 1;
      const int ms = static_cast<int>(std::clamp<int64_t>(left, 0, kTimeoutMs + 1));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    // Peers first (their slots are the ones in `fds`), then the deadlines, then new peers.
    std::vector<SecondLaunch> ready;
    for (size_t i = pending.size(); i-- > 0;) {
      if (!fds[2 + i].revents) continue;
      char buf[4096];
      const ssize_t n = ::recv(pending[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n > 0) {
        pending[i].text.append(buf, static_cast<size_t>(n));
        if (pending[i].text.size() > kMaxMessage) {
          log::warn(kTarget, "Ignored a hand-over larger than {} bytes", kMaxMessage);
          drop(i);
        }
        continue;
      }
      std::optional<SecondLaunch> launch = n == 0 ? parse_launch(pending[i].text) : std::nullopt;
      if (!launch) {
        log::warn(kTarget, "Ignored a malformed hand-over");
      } else {
        (void)!::send(pending[i].fd, kAck.data(), kAck.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ready.push_back(std::move(*launch));
      }
      drop(i);
    }
    const auto later = Clock::now();
    for (size_t i = pending.size(); i-- > 0;)
      if (pending[i].deadline <= later) {
        log::warn(kTarget, "Dropped a hand-over that did not arrive within {} ms", kTimeoutMs);
        drop(i);
      }
    if (fds[0].revents) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0 && peer_of_user(client, allowed_uid_)) {
        if (pending.size() >= kMaxPending) {
          log::warn(kTarget, "Dropped the oldest of {} hand-overs in progress", pending.size());
          drop(0);
        }
        pending.push_back({client, {}, Clock::now() + std::chrono::milliseconds(kTimeoutMs)});
      } else if (client >= 0) {
        ::close(client);
      }
    }
    // In the order the peers finished (they were read last to first).
    for (auto it = ready.rbegin(); it != ready.rend(); ++it) handler_(std::move(*it));
  }
  for (const auto& p : pending) ::close(p.fd);
}

Result<ForwardOutcome> forward_to_instance(const fs::path& socket, const SecondLaunch& launch) {
  FW_TRY_ASSIGN(sockaddr_un addr, address(socket));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err("socket: {}", std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    if (e == ENOENT || e == ECONNREFUSED) return ForwardOutcome::NoInstance;
    return err("cannot reach the running instance: {}", std::strerror(e));
  }
  std::string msg = json{{"args", launch.args}, {"cwd", launch.cwd}}.dump(-1, ' ', false, json::error_handler_t::replace);
  bool sent = write_all(fd, msg) && ::shutdown(fd, SHUT_WR) == 0;
  auto reply = sent ? read_all(fd, 64) : std::nullopt;
  ::close(fd);
  if (!reply || *reply != kAck) return err("the running instance did not take the hand-over");
  return ForwardOutcome::HandedOver;
}

std::unique_ptr<Plugin> make_single_instance_plugin(std::string app_id, SecondLaunch self,
                                                    std::function<void(App&, SecondLaunch)> on_second) {
  return std::make_unique<SingleInstancePlugin>(std::move(app_id), std::move(self), std::move(on_second));
}

}  // namespace fw
