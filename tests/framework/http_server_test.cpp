#include "http_server.h"

#include "framework/raw_socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Echo {
  explicit Echo(fw::http::Limits limits, size_t max_body = 1024)
      : server(
            std::move(limits), [max_body](const fw::http::Request&) { return fw::http::Admission{max_body, {}}; },
            [](fw::http::Request req, fw::http::Exchange ex) {
              ex.respond({200, "text/plain", {}, req.method + " " + req.path + " " + req.body, {}});
            }) {
    port = server.listen_loopback().value();
  }
  fw::http::Server server;
  int port = 0;
};

TEST(HttpServer, AnswersKeptAliveAndPipelinedRequests) {
  Echo echo{fw::http::Limits{}};
  int fd = connect_to(echo.port);
  send_all(fd,
           "POST /a%20b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
           "GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = read_to_close(fd);
  ::close(fd);
  EXPECT_NE(got.find("Content-Length: 15\r\n\r\nPOST /a b hello"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close\r\n\r\nGET /second "), std::string::npos) << got;
}

TEST(HttpServer, RefusesMalformedAndOversizedRequests) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"no version", "GET /\r\n\r\n", "400"},
      {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", "400"},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "400"},
      {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
      {"body over the cap", "POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", "413"},
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "501"},
      {"header block too large", "GET / HTTP/1.1\r\nX: " + std::string(70'000, 'a'), "431"},
  };
  Echo echo{fw::http::Limits{}};
  for (const auto& c : cases) {
    int fd = connect_to(echo.port);
    send_all(fd, c.request);
    std::string got = read_to_close(fd);
    ::close(fd);
    EXPECT_EQ(got.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.name << ": " << got;
  }
}

TEST(HttpServer, DropsRequestsThatMissTheirDeadline) {
  fw::http::Limits limits;
  limits.header_timeout = 300ms;
  limits.body_timeout = 300ms;
  Echo echo{limits};
  int headers = connect_to(echo.port);
  send_all(headers, "POST / HTTP/1.1\r\nHo");
  int body = connect_to(echo.port);
  send_all(body, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(read_to_close(headers).substr(0, 12), "HTTP/1.1 408");
  EXPECT_EQ(read_to_close(body).substr(0, 12), "HTTP/1.1 408");
  ::close(headers);
  ::close(body);

  // The deadline is the whole header block: bytes arriving one by one do not extend it.
  int trickle = connect_to(echo.port);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(4096, 'a');
  size_t sent = 0;
  for (; sent < request.size(); ++sent) {
    if (::send(trickle, &request[sent], 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{trickle, POLLIN, 0};
    if (::poll(&p, 1, 5) > 0) break;  // the server has answered or closed
  }
  EXPECT_LT(sent, request.size()) << "the server waited for the whole trickle";
  EXPECT_EQ(read_to_close(trickle).substr(0, 12), "HTTP/1.1 408");
  ::close(trickle);
}

TEST(HttpServer, AtTheBoundANewConnectionDisplacesTheOldestUnfinishedOne) {
  fw::http::Limits limits;
  limits.max_connections = 3;
  Echo echo{limits};
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect_to(echo.port));
    send_all(held.back(), "GET /held HTTP/1.1\r\nHo");
  }
  while (echo.server.connection_count() < 3) std::this_thread::yield();
  int fresh = connect_to(echo.port);
  send_all(fresh, "GET /fresh HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_to_close(fresh).find("GET /fresh"), std::string::npos);
  EXPECT_EQ(read_to_close(held[0]), "") << "the oldest waiting connection gives way";
  for (int fd : held) ::close(fd);
  ::close(fresh);
}

TEST(HttpServer, RefusesConnectionsBeyondTheBoundWhenNoneIsWaiting) {
  fw::http::Limits limits;
  limits.max_connections = 2;
  limits.stream_reserve = 0;  // streams may take every connection here
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<fw::http::Stream>> streams;
  fw::http::Server server(
      limits, [](const fw::http::Request&) { return fw::http::Admission{}; },
      [&](fw::http::Request, fw::http::Exchange ex) {
        auto s = ex.open_stream({200, "text/plain", {}, {}, {}}, nullptr);
        s->send("open");
        std::lock_guard lock(mu);
        streams.push_back(s);
        cv.notify_all();
      });
  int port = server.listen_loopback().value();
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(connect_to(port));
    send_all(held.back(), "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(read_until(held.back(), "open").find("open"), std::string::npos);
  }
  int extra = connect_to(port);
  EXPECT_EQ(read_to_close(extra), "") << "beyond the bound the connection is closed unanswered";
  ::close(extra);
  ::close(held[0]);
  // A closed slot is free again.
  std::string got;
  while (got.empty()) {
    int fd = connect_to(port);
    send_all(fd, "GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
    got = read_until(fd, "open");
    ::close(fd);
  }
  EXPECT_NE(got.find("200 OK"), std::string::npos);
  ::close(held[1]);
  server.stop();
}

TEST(HttpServer, DropsAStreamWhoseReaderStalls) {
  fw::http::Limits limits;
  limits.max_stream_backlog = 64 * 1024;
  std::atomic<bool> closed{false};
  std::shared_ptr<fw::http::Stream> stream;
  std::mutex mu;
  std::condition_variable cv;
  fw::http::Server server(
      limits, [](const fw::http::Request&) { return fw::http::Admission{}; },
      [&](fw::http::Request, fw::http::Exchange ex) {
        auto s = ex.open_stream({200, "text/plain", {}, {}, {}}, [&] {
          closed = true;
          cv.notify_all();
        });
        std::lock_guard lock(mu);
        stream = s;
        cv.notify_all();
      });
  int port = server.listen_loopback().value();
  int fd = connect_to(port);
  send_all(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stream != nullptr; });
  }
  // Nobody reads: the socket buffers fill, then the backlog passes its bound.
  const std::string block(16 * 1024, 'x');
  while (stream->send(block)) {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, 1ms, [&] { return closed.load(); })) break;
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return closed.load(); });
  EXPECT_TRUE(stream->closed());
  ::close(fd);
}

}  // namespace
