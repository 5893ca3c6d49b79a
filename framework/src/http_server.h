#pragma once
// A small HTTP/1.1 server on one epoll thread. The header block and the body of a request each have
// a deadline, connections beyond a bound are refused, handlers run on a worker pool and long-lived
// streams stay on the loop: a slow or idle peer costs a socket, never a thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace fw::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string path;   // percent-decoded, without the query
  std::string query;  // raw, without the '?'
  Headers headers;
  std::string body;

  // Case-insensitive; the first header of that name.
  const std::string* header(std::string_view name) const;
  std::string header_value(std::string_view name) const;
  // A decoded query parameter.
  std::optional<std::string> param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type;
  Headers headers;
  std::string body;
  std::string_view static_body;  // sent without a copy instead of `body` when set
};

struct Limits {
  size_t max_connections = 1024;
  size_t max_header_bytes = 64 * 1024;
  std::chrono::milliseconds idle_timeout{60'000};    // an open connection without a request
  std::chrono::milliseconds header_timeout{10'000};  // from the first byte to the end of the headers
  std::chrono::milliseconds body_timeout{30'000};    // from the end of the headers to the end of the body
  std::chrono::milliseconds write_timeout{30'000};   // a response that makes no progress
  size_t max_stream_backlog = 4u << 20;              // unsent stream bytes before the stream is dropped
  // Connections that streams may never take: requests always find room. A stream beyond the rest
  // is answered 503.
  size_t stream_reserve = 64;
  // Request bodies held at once, from their header to their answer; a request whose body would
  // go beyond is answered 503 unread.
  size_t max_body_bytes_in_flight = 32u << 20;
  std::chrono::milliseconds keepalive_interval{15'000};
  std::string keepalive;  // written to idle streams every interval when not empty
};

// What the server does with a request once its header block is in.
struct Admission {
  size_t max_body = 0;              // a longer body is answered 413
  std::optional<Response> reject;  // answered at once, the body unread
};

struct Core;

// A stream opened by a handler: chunks are sent as they come, until either side closes it.
class Stream {
 public:
  Stream(std::shared_ptr<Core> core, uint64_t id) : core_(std::move(core)), id_(id) {}
  // False once the stream is closed.
  bool send(std::string_view data);
  void close();
  bool closed() const { return closed_.load(); }

 private:
  friend class Server;
  friend class Exchange;
  std::shared_ptr<Core> core_;
  uint64_t id_;
  std::atomic<bool> closed_{false};
};

// The answer channel of one request; the first answer counts. Dropped unanswered, it answers 500.
class Exchange {
 public:
  struct State;
  explicit Exchange(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void respond(Response response);
  // Sends `head` (status, type, headers) and keeps the connection as a chunked stream. `on_close`
  // runs on the server's thread once the stream has ended for any reason.
  std::shared_ptr<Stream> open_stream(Response head, std::function<void()> on_close);

 private:
  std::shared_ptr<State> state_;
};

class Server {
 public:
  using Admit = std::function<Admission(const Request&)>;    // on the server's thread
  using Handle = std::function<void(Request, Exchange)>;     // on a worker

  Server(Limits limits, Admit admit, Handle handle);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 on a free port and starts serving; returns the port.
  Result<int> listen_loopback();
  void stop();
  size_t connection_count() const;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

std::string_view reason_phrase(int status);

}  // namespace fw::http
