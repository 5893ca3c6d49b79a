#include "fw/ipc_server.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fw/app.h"
#include "base/log.h"
#include "framework/raw_socket.h"

fw::AssetTable test_web_assets();

namespace {

using nlohmann::json;
using Mode = fw::CommandRegistry::Mode;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Ipc : public ::testing::Test {
 protected:
  void SetUp() override {
    app.commands().add("add", Mode::Sync, [](fw::CommandCall& c) -> fw::Result<json> {
      return json(c.arg<int64_t>("a") + c.arg<int64_t>("b"));
    });
    app.commands().add("refuse", Mode::Async,
                       [](fw::CommandCall&) -> fw::Result<json> { return fw::err("Model is loading"); });
    app.commands().add("whoami", Mode::Sync, [](fw::CommandCall& c) -> fw::Result<json> { return json(c.window()); });
    app.commands().add("no_args", Mode::Sync, [](fw::CommandCall& c) -> fw::Result<json> { return json(c.args()); });
    ASSERT_TRUE(server.start().ok());
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(10, 0);
    return c;
  }

  httplib::Headers auth() const { return {{"Authorization", "Bearer " + server.token()}}; }

  fw::App app;
  fw::IpcServer server{app, test_web_assets()};
};

TEST_F(Ipc, CommandsRoundTripWithTheirStatusCodes) {
  auto c = client();
  auto ok = c.Post("/ipc/add", auth(), R"({"a": 2, "b": 40})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body), 42);

  auto refused = c.Post("/ipc/refuse", auth(), "", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(json::parse(refused->body), json({{"error", "Model is loading"}}));

  auto missing = c.Post("/ipc/add", auth(), R"({"a": 2})", "application/json");
  EXPECT_EQ(missing->status, 422);
  EXPECT_EQ(json::parse(missing->body)["error"], "command add missing required key b");

  auto unknown = c.Post("/ipc/Add", auth(), "{}", "application/json");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(json::parse(unknown->body)["error"], "Command Add not found");

  auto empty = c.Post("/ipc/no_args", auth(), "", "application/json");
  EXPECT_EQ(json::parse(empty->body), json::object()) << "an empty body means no arguments";

  auto headers = auth();
  headers.emplace("X-Tivok-Window", "recording_overlay");
  EXPECT_EQ(json::parse(c.Post("/ipc/whoami", headers, "", "application/json")->body), "recording_overlay");
}

TEST_F(Ipc, RefusesRequestsWithoutTokenOrFromForeignOrigins) {
  std::vector<std::string> logged;
  int out = fw::log::add_output([&](const fw::log::Record&, const std::string& line) { logged.push_back(line); });
  auto c = client();
  const std::string secret_body = R"({"a": 1, "b": 2, "note": "secret-body-text"})";

  EXPECT_EQ(c.Post("/ipc/add", secret_body, "application/json")->status, 403);
  EXPECT_EQ(c.Post("/ipc/add", {{"Authorization", "Bearer wrong"}}, secret_body, "application/json")->status, 403);
  auto foreign_origin = auth();
  foreign_origin.emplace("Origin", "http://evil.example");
  EXPECT_EQ(c.Post("/ipc/add", foreign_origin, secret_body, "application/json")->status, 403);
  auto foreign_host = auth();
  foreign_host.emplace("Host", "evil.example");
  EXPECT_EQ(c.Post("/ipc/add", foreign_host, secret_body, "application/json")->status, 403);
  EXPECT_EQ(c.Get("/ipc/events")->status, 403);
  EXPECT_EQ(c.Get("/?token=wrong")->status, 403);
  EXPECT_EQ(c.Post("/ipc/x%0A[2025-01-01][00:00:00][kelvo_app_lib][ERROR]%20forged", "", "application/json")->status,
            403);
  auto same_origin = auth();
  same_origin.emplace("Origin", server.url());
  EXPECT_EQ(c.Post("/ipc/add", same_origin, secret_body, "application/json")->status, 200);

  fw::log::remove_output(out);
  EXPECT_GE(logged.size(), 7u);
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                          [](const std::string& l) { return l.find("/ipc/x?[2025-01-01]") != std::string::npos; }));
  for (const auto& line : logged) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find("secret-body-text"), std::string::npos) << line;
    EXPECT_EQ(line.find(server.token()), std::string::npos) << line;
  }
}

TEST_F(Ipc, OpeningThePageWithTheTokenSetsTheCookie) {
  auto c = client();
  auto first = c.Get(("/?token=" + server.token()).c_str());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
  std::string cookie = first->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("tivok_token=" + server.token()), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  auto with_cookie = c.Post("/ipc/add", {{"Cookie", "other=1; tivok_token=" + server.token()}}, R"({"a":1,"b":1})",
                            "application/json");
  EXPECT_EQ(with_cookie->status, 200);
}

// A window's address opens its page on this server: the cookie is set and the page follows.
TEST_F(Ipc, AWindowsAddressOpensItsPage) {
  const struct {
    std::string page, path;
  } cases[] = {{"/", "/"}, {"src/overlay/index.html", "/src/overlay/index.html"},
               {"/src/overlay/index.html", "/src/overlay/index.html"}};
  for (const auto& k : cases) {
    const std::string address = server.window_url(k.page);
    ASSERT_TRUE(address.starts_with(server.url() + "/")) << address;
    const std::string target = address.substr(server.url().size());
    auto c = client();
    auto opened = c.Get(target.c_str());
    ASSERT_TRUE(opened) << address;
    EXPECT_EQ(opened->status, 302) << address;
    EXPECT_EQ(opened->get_header_value("Location"), k.path) << address;
    EXPECT_NE(opened->get_header_value("Set-Cookie").find("tivok_token=" + server.token()), std::string::npos);
  }
}

// The head of the answer to a raw GET of `target`.
std::string raw_head(int port, const std::string& target) {
  int fd = connect_to(port);
  send_all(fd, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target, port));
  std::string got = read_to_close(fd);
  ::close(fd);
  return got.substr(0, got.find("\r\n\r\n") + 2);
}

std::string token_in(const std::string& address) { return address.substr(address.find("?token=") + 7); }

// The address a page was opened with ends up in the redirect's Location re-encoded, and always as
// a path of this site: no header can be added and no other host reached.
TEST_F(Ipc, TheTokenRedirectStaysInItsHeaderAndOnThisSite) {
  const std::string t = "?token=" + server.token();
  const struct {
    std::string target, location;
  } cases[] = {
      {"/%0d%0aSet-Cookie:%20evil=1" + t, "/%0D%0ASet-Cookie%3A%20evil%3D1"},
      {"/x%0d%0a%0d%0a<script>" + t, "/x%0D%0A%0D%0A%3Cscript%3E"},
      {"//evil.example/x" + t, "/evil.example/x"},
      {"/%2F%2Fevil.example" + t, "/evil.example"},
      {"/\\evil.example" + t, "/%5Cevil.example"},
      {"/%5C%5Cevil.example" + t, "/%5C%5Cevil.example"},
      {"/src/overlay/index.html" + t, "/src/overlay/index.html"},
      {"/caf%C3%A9%20au%25lait" + t, "/caf%C3%A9%20au%25lait"},
      {"/" + t, "/"},
  };
  for (const auto& k : cases) {
    const std::string head = raw_head(server.port(), k.target);
    SCOPED_TRACE(k.target + "\n" + head);
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 302");
    EXPECT_NE(head.find("\r\nLocation: " + k.location + "\r\n"), std::string::npos);
    EXPECT_EQ(head.find("evil=1\r\n"), std::string::npos);
    EXPECT_EQ(head.find("<script>"), std::string::npos);
    size_t lines = 0;
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    EXPECT_EQ(lines, 5u) << "status, cookie, location, length and connection only";
  }
}

// A window's token binds its requests to that window: a page cannot speak for another one by
// naming it. Only the run's own token lets its holder name the window.
TEST_F(Ipc, AWindowsTokenSpeaksForThatWindowOnly) {
  const std::string overlay = token_in(server.window_url("src/overlay/index.html", "recording_overlay"));
  const std::string main = token_in(server.window_url("/", "main"));
  EXPECT_NE(overlay, main);
  EXPECT_NE(overlay, server.token());
  EXPECT_NE(main, server.token());
  EXPECT_EQ(token_in(server.window_url("/settings", "main")), main) << "one token per window";
  EXPECT_GE(overlay.size(), 32u);

  auto c = client();
  auto opened = c.Get(("/src/overlay/index.html?token=" + overlay).c_str());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 302);
  EXPECT_NE(opened->get_header_value("Set-Cookie").find("tivok_token=" + overlay + ";"), std::string::npos);

  const struct {
    std::string credential;  // "cookie:<token>" or "bearer:<token>"
    const char* claimed;
    const char* runs_as;
  } cases[] = {
      {"cookie:" + overlay, "main", "recording_overlay"},
      {"cookie:" + overlay, "", "recording_overlay"},
      {"bearer:" + overlay, "main", "recording_overlay"},
      {"cookie:" + main, "recording_overlay", "main"},
      {"cookie:" + main, "", "main"},
      {"cookie:" + server.token(), "recording_overlay", "recording_overlay"},
      {"bearer:" + server.token(), "main", "main"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.credential.substr(0, 10) + " claiming '" + k.claimed + "'");
    httplib::Headers h;
    const std::string token = k.credential.substr(k.credential.find(':') + 1);
    if (k.credential.starts_with("cookie:"))
      h.emplace("Cookie", "tivok_token=" + token);
    else
      h.emplace("Authorization", "Bearer " + token);
    if (*k.claimed) h.emplace("X-Tivok-Window", k.claimed);
    auto r = c.Post("/ipc/whoami", h, "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body), k.runs_as);
  }

  // Its event stream is the window's own, whichever window it asks for.
  int fd = connect_to(server.port());
  send_all(fd, fmt::format("GET /ipc/events?window=main HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: tivok_token={}\r\n\r\n",
                           server.port(), overlay));
  ASSERT_NE(read_until(fd, ": connected").find(": connected"), std::string::npos);
  app.emit_to("main", "main-only", json("transcript"));
  app.emit_to("recording_overlay", "overlay-only", json(1));
  const std::string heard = read_until(fd, "overlay-only");
  ::close(fd);
  EXPECT_NE(heard.find("overlay-only"), std::string::npos) << heard;
  EXPECT_EQ(heard.find("main-only"), std::string::npos) << heard;
}

// Authorised event streams cannot take every connection: commands keep room.
TEST_F(Ipc, EventStreamsLeaveConnectionsForCommands) {
  constexpr int kStreams = 1024;
  rlimit fds{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fds), 0);
  if (fds.rlim_cur < 4096) {
    fds.rlim_cur = std::min<rlim_t>(fds.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fds), 0);
  }
  const std::string subscribe = fmt::format(
      "GET /ipc/events?window=main HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", server.port(),
      server.token());
  std::vector<int> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(connect_to(server.port()));
    send_all(streams.back(), subscribe);
  }
  int open = 0, refused = 0;
  for (int fd : streams) {
    std::string got = read_until(fd, "\r\n\r\n");
    if (got.starts_with("HTTP/1.1 200")) {
      if (got.find(": connected") == std::string::npos) got += read_until(fd, ": connected");
      ASSERT_NE(got.find(": connected"), std::string::npos);
      ++open;
    } else {
      EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 503") << got;
      ++refused;
    }
  }
  EXPECT_GT(open, 900);
  EXPECT_GT(refused, 0);
  int answered = 0;
  for (int i = 0; i < 60; ++i) {
    auto c = client();
    auto r = c.Post("/ipc/add", auth(), R"({"a": 20, "b": 22})", "application/json");
    if (r && r->status == 200 && json::parse(r->body) == 42) ++answered;
  }
  EXPECT_EQ(answered, 60);
  for (int fd : streams) ::close(fd);
}

// Bodies in flight take a bounded amount of memory: beyond it a request is refused unread, and
// what the answered ones held is given back.
TEST_F(Ipc, BodiesInFlightAreBounded) {
  constexpr int kClients = 100;
  constexpr size_t kBody = 2u << 20;
  std::signal(SIGPIPE, SIG_IGN);
  std::string body = R"({"a": 1, "b": 2})";
  body.resize(kBody, ' ');
  const std::string head = fmt::format(
      "POST /ipc/add HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n",
      server.port(), server.token(), kBody);
  // No body has arrived yet, so all are announced at once: exactly what fits in 32 MiB is taken,
  // and every other request is refused at once.
  constexpr int kHeld = static_cast<int>((32u << 20) / kBody);
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(connect_to(server.port()));
    send_all(clients.back(), head);
  }
  std::vector<int> silent = clients;
  int busy = 0;
  while (busy < kClients - kHeld) {
    std::vector<pollfd> p;
    for (int fd : silent) p.push_back({fd, POLLIN, 0});
    ASSERT_GT(::poll(p.data(), p.size(), 60'000), 0) << "only " << busy << " requests were refused";
    for (const pollfd& q : p) {
      if (!q.revents) continue;
      const std::string got = read_to_close(q.fd);
      EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 503") << got.substr(0, 200);
      ::close(q.fd);
      silent.erase(std::find(silent.begin(), silent.end(), q.fd));
      ++busy;
    }
  }
  ASSERT_EQ(silent.size(), size_t{kHeld});
  for (int fd : silent) {
    send_all(fd, body);
    const std::string got = read_to_close(fd);
    ::close(fd);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got.substr(0, 200);
  }
  // All given back: full-size bodies are taken again.
  for (int i = 0; i < 20; ++i) {
    auto c = client();
    auto r = c.Post("/ipc/add", auth(), body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << i;
  }
}

TEST_F(Ipc, ServesEmbeddedAssetsWithTheirPolicy) {
  const auto fixture = std::filesystem::path(TIVOK_SOURCE_DIR) / "tests/fixtures/web";
  auto c = client();
  auto js = c.Get("/assets/app.js?v=1");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript");
  EXPECT_EQ(js->body, read_file(fixture / "assets/app.js"));
  EXPECT_NE(js->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(js->get_header_value("Access-Control-Allow-Origin"), server.url());

  auto deep = c.Get("/settings/general");
  EXPECT_EQ(deep->status, 200);
  EXPECT_EQ(deep->body, read_file(fixture / "index.html"));
}

TEST_F(Ipc, EventsStreamToTheirWindow) {
  std::mutex mu;
  std::condition_variable cv;
  std::string received;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    auto c = client();
    c.Get(
        "/ipc/events?window=main", auth(),
        [&](const char* data, size_t len) {
          std::lock_guard lock(mu);
          received.append(data, len);
          cv.notify_all();
          return !stop.load();
        });
  });
  auto wait_for = [&](const std::string& needle) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return received.find(needle) != std::string::npos; });
  };
  ASSERT_TRUE(wait_for(": connected"));
  app.emit_to("recording_overlay", "mic-level", json::array({0.5}));
  app.emit("settings-changed", {{"setting", "theme"}, {"value", "dark"}});
  ASSERT_TRUE(wait_for("settings-changed"));
  {
    std::lock_guard lock(mu);
    EXPECT_NE(received.find(R"(data: {"event":"settings-changed","payload":{"setting":"theme","value":"dark"}})"
                            "\n\n"),
              std::string::npos)
        << received;
    EXPECT_EQ(received.find("mic-level"), std::string::npos) << "an event for another window leaked";
  }
  stop = true;
  app.emit("wake", nullptr);  // lets the reader see its stop flag
  reader.join();
}

// A client that has read the greeting is subscribed: an event sent right after it arrives.
TEST_F(Ipc, AnEventSentAsSoonAsTheGreetingArrivesReachesTheStream) {
  const std::string subscribe = fmt::format(
      "GET /ipc/events?window=main HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", server.port(),
      server.token());
  for (int round = 0; round < 200; ++round) {
    int fd = connect_to(server.port());
    send_all(fd, subscribe);
    ASSERT_NE(read_until(fd, ": connected").find(": connected"), std::string::npos);
    app.emit("round", round);
    const std::string expected = fmt::format(R"("event":"round","payload":{}}})", round);
    const std::string got = read_until(fd, expected, std::chrono::seconds(30));
    ::close(fd);
    ASSERT_NE(got.find(expected), std::string::npos) << "round " << round << " heard: " << got;
  }
}

TEST_F(Ipc, RefusesBodiesItCannotSafelyRead) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
    const char* error;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"deep nesting", "/ipc/add", std::string(200'000, '[') + std::string(200'000, ']'), 400, "nested deeper than"},
      {"deep nesting in a value", "/ipc/add", R"({"a":1,"b":)" + std::string(300, '{') + "}", 400,
       "nested deeper than"},
      {"number out of range", "/ipc/add", R"({"a": 1e400, "b": 1})", 400, "number overflow parsing '1e400'"},
      {"syntax error", "/ipc/add", R"({"a": )", 400, "invalid JSON arguments"},
      {"body over the cap", "/ipc/add", std::string(3u << 20, ' '), 413, "too large"},
  };
  std::signal(SIGPIPE, SIG_IGN);  // a refused body may meet a closed socket
  auto c = client();
  for (const auto& k : cases) {
    auto res = c.Post(k.path, auth(), k.body, "application/json");
    ASSERT_TRUE(res) << k.name;
    EXPECT_EQ(res->status, k.status) << k.name;
    EXPECT_NE(json::parse(res->body)["error"].get<std::string>().find(k.error), std::string::npos)
        << k.name << ": " << res->body;
  }
  // Brackets inside strings are text, not nesting.
  auto quoted = c.Post("/ipc/add", auth(), R"({"a": 1, "b": 2, "c": ")" + std::string(1000, '[') + R"("})",
                       "application/json");
  EXPECT_EQ(quoted->status, 200);

  int fd = connect_to(server.port());
  send_all(fd, fmt::format("GET /ipc/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                           "Content-Length: 10\r\n\r\n0123456789",
                           server.port(), server.token()));
  EXPECT_EQ(read_to_close(fd).substr(0, 12), "HTTP/1.1 413") << "the event stream takes no body";
  ::close(fd);
  EXPECT_EQ(c.Post("/ipc/add", auth(), R"({"a": 2, "b": 3})", "application/json")->status, 200);
}

TEST_F(Ipc, SlowClientsAndEventStreamsDoNotHoldBackCommands) {
  constexpr int kSlow = 500;
  constexpr int kStreams = 100;
  rlimit fds{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fds), 0);
  if (fds.rlim_cur < 4096) {
    fds.rlim_cur = std::min<rlim_t>(fds.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fds), 0);
  }
  std::vector<int> slow, streams;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(connect_to(server.port()));
    send_all(slow.back(), "POST /ipc/add HTTP/1.1\r\nHo");
  }
  const std::string subscribe = fmt::format(
      "GET /ipc/events?window=main HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", server.port(),
      server.token());
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(connect_to(server.port()));
    send_all(streams.back(), subscribe);
  }
  for (int fd : streams) ASSERT_NE(read_until(fd, ": connected").find(": connected"), std::string::npos);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.connection_count() < kSlow + kStreams && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(server.connection_count(), size_t{kSlow + kStreams});
  for (int fd : slow) send_all(fd, "s");  // still trickling

  auto c = client();
  auto start = std::chrono::steady_clock::now();
  auto res = c.Post("/ipc/add", auth(), R"({"a": 20, "b": 22})", "application/json");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), 42);
  EXPECT_LT(took, std::chrono::seconds(1));

  app.emit("settings-changed", {{"setting", "theme"}});
  for (int fd : streams)
    EXPECT_NE(read_until(fd, "settings-changed").find("settings-changed"), std::string::npos);
  for (int fd : slow) ::close(fd);
  for (int fd : streams) ::close(fd);
}

TEST(IpcInfo, WritesUrlAndTokenPrivately) {
  auto dir = std::filesystem::temp_directory_path() / ("ipc-info-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "ipc.json").string();
  ::setenv("TIVOK_IPC_INFO", path.c_str(), 1);
  fw::App app;
  fw::IpcServer server(app, test_web_assets());
  ASSERT_TRUE(server.start().ok());
  ::unsetenv("TIVOK_IPC_INFO");
  auto info = json::parse(read_file(path));
  EXPECT_EQ(info["url"], server.url());
  EXPECT_EQ(info["token"], server.token());
  EXPECT_GE(server.token().size(), 32u) << "at least 128 bits";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(dir);
}

TEST(IpcToken, FreshPerRun) {
  EXPECT_NE(fw::random_token(), fw::random_token());
  EXPECT_EQ(fw::random_token().size(), 64u);
}

}  // namespace
