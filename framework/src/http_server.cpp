#include "http_server.h"

#include "base/ascii.h"
#include "http_message.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/thread_pool.h"

namespace fw::http {
namespace {

constexpr const char* kTarget = "fw::http";
constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;
constexpr size_t kReadChunk = 64 * 1024;
constexpr std::chrono::seconds kLinger{2};
using Clock = std::chrono::steady_clock;

}  // namespace

// What workers and streams hand to the loop.
struct Post {
  enum Kind { Respond, OpenStream, StreamData, StreamEnd } kind;
  uint64_t id;
  std::string bytes;
  std::string_view static_bytes;
  bool close = false;
  std::shared_ptr<Stream> stream;
  std::function<void()> on_close;
};

struct Core {
  int wake_fd = -1;
  std::mutex mu;
  bool stopped = false;
  std::vector<Post> posts;

  bool post(Post p) {
    {
      std::lock_guard lock(mu);
      if (stopped) return false;
      posts.push_back(std::move(p));
    }
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
    return true;
  }
};

struct Exchange::State {
  std::shared_ptr<Core> core;
  uint64_t id;
  bool head_only;
  std::atomic<bool> answered{false};

  ~State() {
    if (!answered.exchange(true)) {
      std::string body = R"({"error":"no answer"})";
      Response r{500, "application/json", {}, {}, {}};
      core->post(Post{Post::Respond, id, serialize_head(r, body.size(), true, false) + body});
    }
  }
};

void Exchange::respond(Response r) {
  if (state_->answered.exchange(true)) return;
  std::string_view body = r.static_body.data() ? r.static_body : std::string_view(r.body);
  Post p{Post::Respond, state_->id, serialize_head(r, body.size(), false, false)};
  if (!state_->head_only) {
    if (r.static_body.data())
      p.static_bytes = r.static_body;
    else
      p.bytes += r.body;
  }
  state_->core->post(std::move(p));
}

std::shared_ptr<Stream> Exchange::open_stream(Response head, std::function<void()> on_close) {
  auto stream = std::make_shared<Stream>(state_->core, state_->id);
  if (state_->answered.exchange(true)) {
    stream->closed_ = true;
    return stream;
  }
  Post p{Post::OpenStream, state_->id, serialize_head(head, 0, false, true)};
  p.stream = stream;
  p.on_close = std::move(on_close);
  if (!state_->core->post(std::move(p))) stream->closed_ = true;
  return stream;
}

bool Stream::send(std::string_view data) {
  if (closed_.load() || data.empty()) return !closed_.load();
  return core_->post(Post{Post::StreamData, id_, chunk(data)});
}

void Stream::close() {
  if (closed_.exchange(true)) return;
  core_->post(Post{Post::StreamEnd, id_, "0\r\n\r\n", {}, true});
}

struct Server::Loop {
  enum class State { Idle, Headers, Body, Busy, Writing, Streaming, Draining };
  struct Conn {
    int fd = -1;
    uint64_t id = 0;
    State state = State::Idle;
    std::string in;
    Request req;
    size_t body_size = 0;
    bool keep_alive = true;
    bool head_only = false;
    std::string out;
    size_t out_off = 0;
    std::string_view out_static;
    bool close_after = false;
    bool peer_done = false;  // the peer has shut down its side
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point next_keepalive = Clock::time_point::max();
    std::shared_ptr<Stream> stream;
    std::function<void()> on_close;
    uint32_t interest = 0;
    size_t body_reserved = 0;  // this request's share of the bodies in flight
  };

  Limits limits;
  Admit admit;
  Handle handle;
  std::shared_ptr<Core> core = std::make_shared<Core>();
  int listen_fd = -1;
  int epoll_fd = -1;
  bool accepting = true;
  uint64_t next_id = 2;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  std::atomic<size_t> conn_count{0};
  size_t streams = 0;
  size_t body_bytes = 0;      // reserved by the requests between their header and their answer
  size_t body_released = 0;   // given back since memory was last returned to the system
  std::unique_ptr<ThreadPool> pool;
  std::thread thread;

  Loop(Limits l, Admit a, Handle h) : limits(std::move(l)), admit(std::move(a)), handle(std::move(h)) {}

  ~Loop() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (core->wake_fd >= 0) ::close(core->wake_fd);
  }

  void watch(Conn& c, uint32_t events) {
    // A peer that half-closes after its request still gets the answer.
    if (c.peer_done)
      events &= ~uint32_t{EPOLLIN | EPOLLRDHUP};
    else if (c.state != State::Busy)
      events |= EPOLLRDHUP;
    if (c.interest == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
    c.interest = events;
  }

  void set_accepting(bool on) {
    if (accepting == on) return;
    accepting = on;
    epoll_event ev{};
    ev.events = on ? uint32_t{EPOLLIN} : 0u;
    ev.data.u64 = kListenId;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
  }

  void close_conn(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    std::unique_ptr<Conn> c = std::move(it->second);
    conns.erase(it);
    conn_count = conns.size();
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    release_body(*c);
    if (c->stream) {
      c->stream->closed_ = true;
      --streams;
    }
    if (c->on_close) c->on_close();
    set_accepting(true);
  }

  // The body's memory is gone with the answer; once no body is held, what the large ones took goes
  // back to the system instead of staying with the process.
  void release_body(Conn& c) {
    if (c.body_reserved == 0) return;
    body_bytes -= c.body_reserved;
    body_released += c.body_reserved;
    c.body_reserved = 0;
    if (body_bytes == 0 && body_released >= (8u << 20)) {
      body_released = 0;
      ::malloc_trim(0);
    }
  }

  // At the bound, a connection that has not sent a whole request yet (or is only draining after
  // its answer) gives way to a new one, the oldest first: peers that hold connections open cannot
  // lock out the others.
  bool evict_oldest_waiting() {
    uint64_t oldest = 0;
    for (const auto& [id, c] : conns) {
      bool waiting = c->state == State::Idle || c->state == State::Headers || c->state == State::Body ||
                     c->state == State::Draining;
      if (waiting && (oldest == 0 || id < oldest)) oldest = id;
    }
    if (oldest == 0) return false;
    close_conn(oldest);
    return true;
  }

  void accept_all() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          log::warn(kTarget, "Out of file descriptors with {} connections open", conns.size());
          set_accepting(false);  // until a connection closes
        }
        return;
      }
      if (conns.size() >= limits.max_connections && !evict_oldest_waiting()) {
        ::close(fd);  // refused: beyond the bound
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->id = next_id++;
      c->deadline = Clock::now() + limits.idle_timeout;
      c->interest = EPOLLIN | EPOLLRDHUP;
      epoll_event ev{};
      ev.events = c->interest;
      ev.data.u64 = c->id;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        continue;
      }
      conns.emplace(c->id, std::move(c));
      conn_count = conns.size();
    }
  }

  // Answers from the loop itself (parse errors, refusals, limits).
  void answer_now(Conn& c, Response r, bool close) {
    c.close_after = close || !c.keep_alive;
    c.out += serialize_head(r, r.body.size(), c.close_after, false);
    if (!c.head_only) c.out += r.body;
    start_writing(c);
  }

  void answer_error(Conn& c, int status, std::string_view text) {
    c.keep_alive = false;
    answer_now(c, Response{status, "application/json", {}, fmt::format(R"({{"error":"{}"}})", text), {}}, true);
  }

  void start_writing(Conn& c) {
    c.state = State::Writing;
    c.deadline = Clock::now() + limits.write_timeout;
    flush(c);
  }

  // Returns false when the connection was closed.
  bool flush(Conn& c) {
    while (c.out_off < c.out.size() || !c.out_static.empty()) {
      const char* data;
      size_t len;
      if (c.out_off < c.out.size()) {
        data = c.out.data() + c.out_off;
        len = c.out.size() - c.out_off;
      } else {
        data = c.out_static.data();
        len = c.out_static.size();
      }
      ssize_t n = ::send(c.fd, data, len, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          watch(c, EPOLLOUT | (c.state == State::Streaming ? uint32_t{EPOLLIN} : 0u));
          return true;
        }
        close_conn(c.id);
        return false;
      }
      if (c.out_off < c.out.size())
        c.out_off += static_cast<size_t>(n);
      else
        c.out_static.remove_prefix(static_cast<size_t>(n));
      if (c.state == State::Writing) c.deadline = Clock::now() + limits.write_timeout;
    }
    c.out.clear();
    c.out_off = 0;
    if (c.state == State::Streaming) {
      if (c.close_after) {
        close_conn(c.id);
        return false;
      }
      watch(c, EPOLLIN);
      return true;
    }
    if (c.state != State::Writing) return true;
    if (c.close_after) {
      if (c.peer_done || ::shutdown(c.fd, SHUT_WR) != 0) {
        close_conn(c.id);
        return false;
      }
      // Closing at once could reset the connection before the peer reads the answer, while it
      // is still sending a body that was refused: read and drop what comes for a moment first.
      c.state = State::Draining;
      c.in.clear();
      c.deadline = Clock::now() + kLinger;
      watch(c, EPOLLIN);
      return true;
    }
    // Ready for the next request on this connection.
    c.state = State::Idle;
    c.req = Request{};
    c.deadline = Clock::now() + limits.idle_timeout;
    watch(c, EPOLLIN);
    if (!c.in.empty()) return advance(c);
    return true;
  }

  // Parses what has arrived; returns false when the connection was closed.
  bool alive(uint64_t id) const { return conns.count(id) > 0; }

  bool advance(Conn& c) {
    const uint64_t id = c.id;  // `c` is gone once an answer closes the connection
    if (c.state == State::Idle && !c.in.empty()) {
      c.state = State::Headers;
      c.deadline = Clock::now() + limits.header_timeout;
    }
    if (c.state == State::Headers) {
      size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c.in.size() > limits.max_header_bytes) answer_error(c, 431, "request header too large");
        return alive(id);
      }
      if (end + 4 > limits.max_header_bytes) {
        answer_error(c, 431, "request header too large");
        return alive(id);
      }
      std::string block = c.in.substr(0, end);
      c.in.erase(0, end + 4);
      if (!parse_head(c, block)) return alive(id);
      Admission adm = admit(c.req);
      if (adm.reject) {
        // An unread body would be taken for the next request.
        answer_now(c, std::move(*adm.reject), c.body_size > 0);
        return alive(id);
      }
      if (c.body_size > adm.max_body) {
        answer_error(c, 413, "request body too large");
        return alive(id);
      }
      if (c.body_size > 0) {
        if (body_bytes + c.body_size > limits.max_body_bytes_in_flight) {
          answer_error(c, 503, "server busy");
          return alive(id);
        }
        body_bytes += c.body_size;
        c.body_reserved = c.body_size;
        if (c.in.capacity() < c.body_size) c.in.reserve(c.body_size);
      }
      if (ascii_iequals(c.req.header_value("Expect"), "100-continue")) {
        c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        if (!flush_interim(c)) return false;
      }
      c.state = State::Body;
      c.deadline = Clock::now() + limits.body_timeout;
    }
    if (c.state == State::Body) {
      if (c.in.size() < c.body_size) return true;
      if (c.in.size() == c.body_size) {
        c.req.body = std::move(c.in);
        c.in = std::string();
      } else {
        c.req.body = c.in.substr(0, c.body_size);
        c.in.erase(0, c.body_size);
        c.in.shrink_to_fit();  // a kept connection holds no large buffer between requests
      }
      dispatch(c);
    }
    return true;
  }

  bool flush_interim(Conn& c) {
    // The interim line is short; it goes out with the socket buffer empty.
    while (c.out_off < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // the client sends anyway
        close_conn(c.id);
        return false;
      }
      c.out_off += static_cast<size_t>(n);
    }
    c.out.clear();
    c.out_off = 0;
    return true;
  }

  bool parse_head(Conn& c, std::string_view block) {
    Head head;
    if (auto e = parse_request_head(block, c.req, head)) {
      answer_error(c, e->status, e->text);
      return false;
    }
    c.keep_alive = head.keep_alive;
    c.head_only = head.head_only;
    c.body_size = head.body_size;
    return true;
  }

  void dispatch(Conn& c) {
    c.state = State::Busy;
    c.deadline = Clock::time_point::max();
    watch(c, 0);
    auto state = std::make_shared<Exchange::State>();
    state->core = core;
    state->id = c.id;
    state->head_only = c.head_only;
    pool->spawn([this, req = std::move(c.req), state]() mutable {
      Exchange ex(state);
      try {
        handle(std::move(req), ex);
      } catch (const std::exception& e) {
        log::error(kTarget, "request handler failed: {}", e.what());
        ex.respond(Response{500, "application/json", {}, R"({"error":"internal error"})", {}});
      }
    });
    c.req = Request{};
  }

  void on_readable(Conn& c) {
    char buf[kReadChunk];
    for (;;) {
      // A connection waiting for its answer or streaming reads nothing into its buffer.
      bool keep = c.state != State::Busy && c.state != State::Streaming && c.state != State::Draining;
      if (keep && c.in.size() >= limits.max_header_bytes + c.body_size + kReadChunk) break;
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        close_conn(c.id);
        return;
      }
      if (n == 0) {
        // The peer sends no more: answer a request already in, then close.
        c.keep_alive = false;
        c.peer_done = true;
        if (c.state == State::Streaming || c.state == State::Draining) {
          close_conn(c.id);
          return;
        }
        if (c.state == State::Writing) {
          c.close_after = true;
          watch(c, c.interest);
          return;
        }
        const uint64_t id = c.id;
        if (!advance(c)) return;
        if (alive(id) && (c.state == State::Idle || c.state == State::Headers || c.state == State::Body)) close_conn(id);
        else if (alive(id)) watch(c, c.interest);
        return;
      }
      if (keep) c.in.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) break;
    }
    advance(c);
  }

  void on_post(Post& p) {
    auto it = conns.find(p.id);
    if (it == conns.end()) {
      if (p.kind == Post::OpenStream) {
        p.stream->closed_ = true;
        if (p.on_close) p.on_close();
      }
      return;
    }
    Conn& c = *it->second;
    switch (p.kind) {
      case Post::Respond:
        if (c.state != State::Busy) return;
        release_body(c);
        c.close_after = p.close || !c.keep_alive;
        if (c.close_after && !p.close) {
          // The head was written for a kept connection; tell the client it ends here.
          size_t end = p.bytes.find("\r\n\r\n");
          if (end != std::string::npos) p.bytes.insert(end + 2, "Connection: close\r\n");
        }
        c.out += p.bytes;
        c.out_static = p.static_bytes;
        start_writing(c);
        return;
      case Post::OpenStream:
        if (c.state != State::Busy) return;
        release_body(c);
        if (streams + std::min(limits.stream_reserve, limits.max_connections - 1) >= limits.max_connections) {
          log::warn(kTarget, "Refused an event stream: {} are open", streams);
          p.stream->closed_ = true;
          if (p.on_close) p.on_close();
          answer_error(c, 503, "too many streams");
          return;
        }
        ++streams;
        c.state = State::Streaming;
        c.deadline = Clock::time_point::max();
        c.stream = std::move(p.stream);
        c.on_close = std::move(p.on_close);
        c.close_after = false;
        if (!limits.keepalive.empty()) c.next_keepalive = Clock::now() + limits.keepalive_interval;
        c.out += p.bytes;
        flush(c);
        return;
      case Post::StreamData:
      case Post::StreamEnd:
        if (c.state != State::Streaming) return;
        c.out += p.bytes;
        if (p.kind == Post::StreamEnd) c.close_after = true;
        if (c.out.size() - c.out_off > limits.max_stream_backlog) {
          log::warn(kTarget, "Dropped a stream whose reader stalled");
          close_conn(c.id);
          return;
        }
        if (!(c.interest & EPOLLOUT)) flush(c);
        return;
    }
  }

  bool drain_posts() {
    uint64_t n;
    (void)!::read(core->wake_fd, &n, sizeof n);
    std::vector<Post> posts;
    {
      std::lock_guard lock(core->mu);
      posts.swap(core->posts);
      if (core->stopped) return false;
    }
    for (auto& p : posts) on_post(p);
    return true;
  }

  int check_timers() {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::vector<uint64_t> expired, idle_streams;
    for (auto& [id, c] : conns) {
      if (c->deadline <= now) {
        expired.push_back(id);
        continue;
      }
      if (c->state == State::Streaming && c->next_keepalive <= now) {
        c->out += chunk(limits.keepalive);
        c->next_keepalive = now + limits.keepalive_interval;
        if (!(c->interest & EPOLLOUT)) idle_streams.push_back(id);
      }
      next = std::min({next, c->deadline, c->next_keepalive});
    }
    for (uint64_t id : idle_streams)
      if (auto it = conns.find(id); it != conns.end()) flush(*it->second);
    for (uint64_t id : expired) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      if (c.state == State::Headers || c.state == State::Body) {
        // Best effort: a peer that trickles its request hears why it is dropped.
        std::string r = serialize_head(Response{408, "", {}, {}, {}}, 0, true, false);
        (void)!::send(c.fd, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      close_conn(id);
    }
    if (next == Clock::time_point::max()) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::min<int64_t>(ms, 60'000));
  }

  void run() {
    std::vector<epoll_event> events(256);
    int timeout = -1;
    for (;;) {
      int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) {
        log::error(kTarget, "epoll_wait failed: {}", std::strerror(errno));
        break;
      }
      bool running = true;
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        uint32_t ev = events[i].events;
        if (id == kListenId) {
          accept_all();
          continue;
        }
        if (id == kWakeId) {
          running = drain_posts();
          continue;
        }
        auto it = conns.find(id);
        if (it == conns.end()) continue;
        Conn& c = *it->second;
        if (ev & (EPOLLERR | EPOLLHUP)) {
          close_conn(id);
          continue;
        }
        if ((ev & EPOLLOUT) && !flush(c)) continue;
        if (ev & (EPOLLIN | EPOLLRDHUP)) {
          if (!conns.count(id)) continue;
          on_readable(c);
        }
      }
      if (!running) break;
      timeout = check_timers();
    }
    std::vector<uint64_t> ids;
    for (auto& [id, c] : conns) ids.push_back(id);
    for (uint64_t id : ids) close_conn(id);
  }
};

Server::Server(Limits limits, Admit admit, Handle handle)
    : loop_(std::make_unique<Loop>(std::move(limits), std::move(admit), std::move(handle))) {}

Server::~Server() { stop(); }

Result<int> Server::listen_loopback() {
  Loop& l = *loop_;
  if (l.thread.joinable()) return err("the server is already running");
  l.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (l.listen_fd < 0) return err("cannot create a socket: {}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(l.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(l.listen_fd, SOMAXCONN) != 0 ||
      ::getsockname(l.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return err("cannot listen on 127.0.0.1: {}", std::strerror(errno));
  l.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  l.core->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (l.epoll_fd < 0 || l.core->wake_fd < 0) return err("cannot create the server loop: {}", std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenId;
  ::epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, l.listen_fd, &ev);
  ev.data.u64 = kWakeId;
  ::epoll_ctl(l.epoll_fd, EPOLL_CTL_ADD, l.core->wake_fd, &ev);
  l.pool = std::make_unique<ThreadPool>(1, 32);
  l.thread = std::thread([&l] { l.run(); });
  return static_cast<int>(ntohs(addr.sin_port));
}

void Server::stop() {
  Loop& l = *loop_;
  if (!l.thread.joinable()) return;
  {
    std::lock_guard lock(l.core->mu);
    l.core->stopped = true;
  }
  uint64_t one = 1;
  (void)!::write(l.core->wake_fd, &one, sizeof one);
  l.thread.join();
  l.pool.reset();  // handlers still running answer into the stopped core
}

size_t Server::connection_count() const { return loop_->conn_count.load(); }

}  // namespace fw::http
