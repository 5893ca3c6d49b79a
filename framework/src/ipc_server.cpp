/*
 * Serves an app's pages, commands and event streams to its windows over HTTP on 127.0.0.1. A
 * request first passes Impl::admit, which judges Host, Origin and token from the header block
 * alone; Impl::handle then sends it to the event, command or asset code. A page opened with a
 * token in its query gets that token back as a cookie and is redirected, and later requests
 * identify themselves by the cookie or a Bearer header. Window tokens are shared between threads
 * under windows_mu. start() must have set the port before URLs and the Host and Origin checks mean
 * anything.
 */
#include "fw/ipc_server.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_depth.h"
#include "base/log.h"
#include "fw/app.h"
#include "http_server.h"

namespace fw {
namespace {

constexpr const char* kTarget = "fw::ipc";
// Command arguments are small documents; anything larger is refused before it is read.
constexpr size_t kMaxCommandBody = 2u << 20;

// Looks at every byte even after a mismatch, so the time taken does not tell how much of a guess
// was right. Only a difference in length returns early.
bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The first cookie of that name wins, its value returned as it stands; no match gives an empty
// string. With "a=1; b=2" and name "b", the item "a=1" is passed over, pos becomes 4, " b=2" loses
// its space and "2" is returned.
std::string cookie_value(const std::string& header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view item(header.data() + pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // The '=' must follow the name directly, or a cookie whose longer name merely begins the same
    // would match. The strict size test keeps the index in range.
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

// Accepts 1 to 64 characters of lowercase ASCII, digits, '_' and '-': "main" passes, "Main" and ""
// do not.
bool valid_label(const std::string& label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// Invalid UTF-8 is replaced in the output; with the library's default handler, dump would throw on
// it.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The path a page is sent on to once its cookie is set: percent-encoded again and always below
// this server's root, so that neither a line break nor "//host" can leave the header or the site.
std::string redirect_location(std::string_view decoded_path) {
  while (!decoded_path.empty() && decoded_path.front() == '/') decoded_path.remove_prefix(1);
  std::string out = "/";
  // The bytes are taken as unsigned so that one above 0x7F formats as two hex digits, 0xC3 as
  // "%C3". A '?' or '%' in the decoded path is encoded too: "//host/a b" becomes "/host/a%20b".
  for (unsigned char c : decoded_path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

// Gives 32 bytes from the kernel as 64 lowercase hex digits, which fit into a URL, a cookie or a
// header without escaping. Without randomness the process aborts, so no caller ever gets a
// predictable token.
std::string random_token() {
  unsigned char buf[32];
  size_t got = 0;
  while (got < sizeof buf) {
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so each round
    // continues at got.
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  hex.reserve(64);
  for (unsigned char c : buf) hex += fmt::format("{:02x}", c);
  return hex;
}

// The text goes to a temporary file that is renamed over path, so a reader finds the old content
// or the whole new one, never a part. Mode 0600 keeps the token readable by the owner only.
Result<void> write_ipc_info(const std::string& path, const std::string& url, const std::string& token) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // With O_EXCL the open fails if something already has this name, a symbolic link included; the
  // unlink before it clears what an earlier run left.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err("cannot write {}: {}", tmp, std::strerror(errno));
  std::string text = dump(json{{"url", url}, {"token", token}});
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The data is flushed before the rename, so that after a crash the final name does not point to
  // an empty file.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return err("cannot write {}: {}", path, std::strerror(errno));
  }
  return {};
}

struct IpcServer::Impl {
  App& app;
  AssetTable assets;
  std::string token = random_token();
  int port = 0;
  // Set only while the server runs; start() and stop() decide by it whether there is anything to
  // do.
  std::unique_ptr<http::Server> server;
  // One token per window: a request that carries it speaks for that window, whatever it claims.
  mutable std::mutex windows_mu;
  // Entries are added on first use and not removed here, so a window keeps its token for as long
  // as this object lives.
  std::map<std::string, std::string> window_tokens;

  std::string window_token(const std::string& label) {
    std::lock_guard lock(windows_mu);
    // A new entry starts with an empty token and is filled under the same lock, so caller_of never
    // compares against an unfinished one.
    auto [it, fresh] = window_tokens.try_emplace(label);
    if (fresh) it->second = random_token();
    return it->second;
  }

  // Whom a token stands for: the run's own token (its holder names the window in the request),
  // or one window.
  struct Caller {
    std::optional<std::string> window;  // none: the run's own token
  };

  // The loop goes on after a match, so the time does not show which token fitted. The run's token
  // is fixed at construction and needs no lock.
  std::optional<Caller> caller_of(std::string_view presented) const {
    if (presented.empty()) return std::nullopt;
    std::optional<Caller> found;
    if (tokens_equal(presented, token)) found = Caller{};
    std::lock_guard lock(windows_mu);
    for (const auto& [label, t] : window_tokens)
      if (tokens_equal(presented, t)) found = Caller{label};
    return found;
  }

  Impl(App& a, AssetTable t) : app(a), assets(t) {}

  bool host_ok(const http::Request& req) const {
    std::string host = req.header_value("Host");
    std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }

  // Browsers leave Origin out of plain navigations, so its absence is accepted; the value "null"
  // is not.
  bool origin_ok(const http::Request& req) const {
    const std::string* origin = req.header("Origin");
    if (!origin) return true;
    std::string suffix = ":" + std::to_string(port);
    return *origin == "http://127.0.0.1" + suffix || *origin == "http://localhost" + suffix;
  }

  // A Bearer token takes precedence, and a wrong one is not retried with the cookie. "Bearer "
  // with nothing after it falls through to the cookie.
  std::optional<Caller> caller(const http::Request& req) const {
    std::string auth = req.header_value("Authorization");
    constexpr std::string_view bearer = "Bearer ";
    if (auth.size() > bearer.size() && auth.compare(0, bearer.size(), bearer) == 0)
      return caller_of(std::string_view(auth).substr(bearer.size()));
    return caller_of(cookie_value(req.header_value("Cookie"), "tivok_token"));
  }

  bool token_ok(const http::Request& req) const { return caller(req).has_value(); }

  // The body must already be JSON text; nothing is escaped here.
  static http::Response json_response(int status, std::string body) {
    return http::Response{status, "application/json", {}, std::move(body), {}};
  }

  static http::Response error_response(int status, std::string_view text) {
    return json_response(status, dump(json{{"error", text}}));
  }

  http::Response refuse(const http::Request& req, const char* reason) {
    // The path only: the query may hold a token and the body is never logged. A decoded line
    // break in the path must not start a forged log line.
    std::string path = req.path;
    for (char& ch : path)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    log::warn(kTarget, "Refused {} {}: {}", req.method, path, reason);
    return json_response(403, R"({"error":"forbidden"})");
  }

  // Runs on the server's thread once the header block is in: refusals cost no body and no worker.
  http::Admission admit(const http::Request& req) {
    if (!host_ok(req)) return {0, refuse(req, "foreign Host")};
    if (!origin_ok(req)) return {0, refuse(req, "foreign Origin")};
    bool ipc = req.path.rfind("/ipc/", 0) == 0;
    if (ipc && !token_ok(req)) return {0, refuse(req, "missing or invalid token")};
    // Only command posts may bring a body. A POST to /ipc/events falls through to the 405 below,
    // and elsewhere a limit of 0 refuses any body.
    if (ipc && req.method == "POST" && req.path != "/ipc/events") return {kMaxCommandBody, std::nullopt};
    if (req.method != "GET" && req.method != "HEAD") return {0, error_response(405, "method not allowed")};
    return {0, std::nullopt};
  }

  void handle(http::Request req, http::Exchange ex) {
    // Must come before the prefix test, which this path would match too.
    if (req.path == "/ipc/events") return handle_events(req, ex);
    if (req.path.rfind("/ipc/", 0) == 0) {
      if (req.method == "POST") return handle_command(std::move(req), ex);
      return ex.respond(http::Response{404, "", {}, {}, {}});
    }
    ex.respond(handle_asset(req));
  }

  void handle_command(http::Request req, http::Exchange ex) {
    Invocation inv;
    // Drops the "/ipc/" prefix: "/ipc/save" gives "save".
    inv.name = req.path.substr(5);
    const std::optional<Caller> from = caller(req);
    // A window's own token settles the window; the header counts only for the run's token. An
    // invalid label becomes an empty one instead of an error.
    std::string window = from && from->window ? *from->window : req.header_value("X-Tivok-Window");
    inv.window = valid_label(window) ? window : "";
    inv.token_verified = true;  // admit() refused every request without it
    if (req.header_value("Content-Type") == "application/octet-stream") {
      inv.bytes = std::move(req.body);
    } else if (!req.body.empty()) {
      // Checked on the text: a deeper document never reaches a recursive copy.
      if (json_depth_exceeds(req.body))
        return ex.respond(error_response(
            400, fmt::format("invalid JSON arguments: nested deeper than {} levels", kMaxJsonDepth)));
      try {
        inv.args = json::parse(req.body);
      } catch (const json::exception& e) {
        // Syntax errors and numbers out of range (1e400) alike.
        return ex.respond(error_response(400, fmt::format("invalid JSON arguments: {}", e.what())));
      }
    }
    // The exchange is captured by copy and shares its state, so the answer may come after this
    // function has returned. a.text is spliced in unescaped on failure and must itself be a JSON
    // value.
    inv.reply = [ex](Answer a) mutable {
      if (a.refused)
        ex.respond(json_response(403, "{\"error\":" + a.text + "}"));
      else if (a.ok)
        ex.respond(json_response(200, std::move(a.text)));
      else
        ex.respond(json_response(422, "{\"error\":" + a.text + "}"));
    };
    // Copied because inv is moved away before the name is needed for the 404.
    std::string name = inv.name;
    if (!app.invoke(std::move(inv))) ex.respond(error_response(404, command_not_found(name)));
  }

  void handle_events(const http::Request& req, http::Exchange ex) {
    if (req.method != "GET") return ex.respond(error_response(405, "method not allowed"));
    const std::optional<Caller> from = caller(req);
    std::string label = from && from->window ? *from->window : req.param("window").value_or("main");
    if (!valid_label(label)) return ex.respond(json_response(400, R"({"error":"invalid window label"})"));
    // The subscription is in place before the greeting goes out, so a client that has read the
    // greeting hears every event after it; events that come while subscribing wait behind it.
    struct Greeting {
      // Guards sent and early, and is held while sending, so that no event overtakes the greeting
      // or an earlier queued one.
      std::mutex mu;
      bool sent = false;
      std::vector<std::string> early;
    };
    // Holds 0 while subscribing, then the subscription id, or -1 once the stream has ended. If the
    // stream closes early, the callback takes out 0 and does nothing, and the exchange at the end
    // fails and unsubscribes. If it closes later with id 7 stored, the callback takes out 7 and
    // unsubscribes it. Either way it happens once.
    auto sub = std::make_shared<std::atomic<int>>(0);
    auto stream = ex.open_stream(
        http::Response{200, "text/event-stream", {{"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}}, {}, {}},
        [this, sub] {
          if (int id = sub->exchange(-1); id > 0) app.events().unsubscribe(id);
        });
    auto greeting = std::make_shared<Greeting>();
    // A weak pointer, so the subscription does not keep an ended stream alive.
    std::weak_ptr<http::Stream> weak = stream;
    int id = app.events().subscribe_window(
        label, [weak, greeting](const std::string& name, const nlohmann::ordered_json& payload) {
          using ordered = nlohmann::ordered_json;
          const ordered message{{"event", name}, {"payload", payload}};
          // The compact dump escapes line breaks inside strings, so the message stays on one data
          // line; the blank line ends the event.
          std::string data = "data: " + message.dump(-1, ' ', false, ordered::error_handler_t::replace) + "\n\n";
          std::lock_guard lock(greeting->mu);
          if (!greeting->sent) return greeting->early.push_back(std::move(data));
          if (auto s = weak.lock()) s->send(data);
        });
    {
      std::lock_guard lock(greeting->mu);
      // A line that starts with ':' is a comment in an event stream, so it raises no event in the
      // page.
      stream->send(": connected\n\n");
      for (const auto& data : greeting->early) stream->send(data);
      greeting->early.clear();
      greeting->sent = true;
    }
    // The stream may have ended while subscribing.
    int expected = 0;
    if (!sub->compare_exchange_strong(expected, id)) {
      app.events().unsubscribe(id);
      return;
    }
    log::debug(kTarget, "Window {} listens for events", label);
  }

  http::Response handle_asset(const http::Request& req) {
    if (auto t = req.param("token")) {
      if (!caller_of(*t)) return refuse(req, "invalid token");
      // The token matched a known one, so it is plain hex and can go into the header as it is. The
      // redirect drops the whole query: "/a.html?token=T&x=1" leads to "/a.html", and the token
      // leaves the address bar. HttpOnly hides the cookie from page scripts.
      return http::Response{302,
                            "",
                            {{"Set-Cookie", "tivok_token=" + *t + "; Path=/; HttpOnly; SameSite=Strict"},
                             {"Location", redirect_location(req.path)}},
                            {},
                            {}};
    }
    std::string target = req.query.empty() ? req.path : req.path + "?" + req.query;
    AssetResponse asset = serve_asset(assets, target);
    http::Headers headers{{"Cache-Control", "no-cache"},
                          {"Access-Control-Allow-Origin", fmt::format("http://127.0.0.1:{}", port)},
                          {"Content-Security-Policy", kAssetContentSecurityPolicy}};
    // The stored stream is already Brotli: a client that takes it gets it as is.
    if (asset.slot && req.header_value("Accept-Encoding").find("br") != std::string::npos) {
      headers.emplace_back("Content-Encoding", "br");
      // The body is a view into the asset table, not a copy, so the table's data must outlive the
      // response.
      return http::Response{asset.status, std::move(asset.content_type), std::move(headers), {},
                            std::string_view(reinterpret_cast<const char*>(asset.slot->value), asset.slot->value_len)};
    }
    return http::Response{asset.status, std::move(asset.content_type), std::move(headers), std::move(asset.body), {}};
  }
};

IpcServer::IpcServer(App& app, AssetTable assets) : impl_(std::make_unique<Impl>(app, assets)) {}

// The server's callbacks go through impl_, so the server has to stop while impl_ still exists.
IpcServer::~IpcServer() { stop(); }

// Does nothing when already running. The server is stored only after the bind succeeds, so a
// failed start can be tried again.
Result<void> IpcServer::start() {
  if (impl_->server) return {};
  http::Limits limits;
  // Also an event stream comment: it keeps idle streams busy without raising an event.
  limits.keepalive = ": ping\n\n";
  auto server = std::make_unique<http::Server>(
      limits, [this](const http::Request& r) { return impl_->admit(r); },
      [this](http::Request r, http::Exchange ex) { impl_->handle(std::move(r), std::move(ex)); });
  auto port = server->listen_loopback();
  if (!port) return err("cannot bind the interface server to 127.0.0.1: {}", port.error());
  // Set before url() is used below, for the log line and the info file.
  impl_->port = *port;
  impl_->server = std::move(server);
  log::info(kTarget, "Interface server listening on {}", url());
  if (const char* info = std::getenv("TIVOK_IPC_INFO"); info && *info) {
    FW_TRY(write_ipc_info(info, url(), impl_->token));
  }
  return {};
}

// May be called repeatedly. The tokens survive, but a later start() binds a free port anew, so
// earlier URLs may no longer fit.
void IpcServer::stop() {
  if (!impl_ || !impl_->server) return;
  impl_->server->stop();
  impl_->server.reset();
}

size_t IpcServer::connection_count() const { return impl_->server ? impl_->server->connection_count() : 0; }

int IpcServer::port() const { return impl_->port; }
std::string IpcServer::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
const std::string& IpcServer::token() const { return impl_->token; }
// Carries the run's token, which is tied to no window. The page must have no query of its own,
// since "?token=" is appended: "index.html" becomes "/index.html?token=...".
std::string IpcServer::window_url(const std::string& page) const {
  // The page's path is taken from the root whether or not it starts with a slash.
  const std::string path = page.starts_with('/') ? page : "/" + page;
  return url() + path + "?token=" + impl_->token;
}

std::string IpcServer::page_url(const std::string& page) const {
  return url() + (page.starts_with('/') ? page : "/" + page);
}

std::string IpcServer::window_token(const std::string& window) const { return impl_->window_token(window); }

// The token in this URL stands for the given window and is created on first use, so requests made
// with it are attributed to that window whatever they claim.
std::string IpcServer::window_url(const std::string& page, const std::string& window) const {
  const std::string path = page.starts_with('/') ? page : "/" + page;
  return url() + path + "?token=" + impl_->window_token(window);
}

}  // namespace fw
