#include "fw/ipc_server.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "fw/app.h"
#include "base/channel.h"
#include "base/log.h"

namespace fw {
namespace {

constexpr const char* kTarget = "fw::ipc";
constexpr size_t kMaxQueuedEvents = 10000;
constexpr auto kPingInterval = std::chrono::seconds(15);

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookie_value(const std::string& header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view item(header.data() + pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

bool valid_label(const std::string& label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string random_token() {
  unsigned char buf[32];
  size_t got = 0;
  while (got < sizeof buf) {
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

Result<void> write_ipc_info(const std::string& path, const std::string& url, const std::string& token) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err("cannot write {}: {}", tmp, std::strerror(errno));
  std::string text = dump(json{{"url", url}, {"token", token}});
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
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
  httplib::Server server;
  std::string token = random_token();
  int port = 0;
  std::thread thread;
  std::mutex streams_mu;
  std::set<std::shared_ptr<Channel<std::string>>> streams;
  bool running = false;

  Impl(App& a, AssetTable t) : app(a), assets(t) {}

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }

  bool host_ok(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }

  bool origin_ok(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    std::string suffix = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
  }

  bool token_ok(const httplib::Request& req) const {
    std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view bearer = "Bearer ";
    if (auth.size() > bearer.size() && auth.compare(0, bearer.size(), bearer) == 0)
      return tokens_equal(std::string_view(auth).substr(bearer.size()), token);
    std::string cookie = cookie_value(req.get_header_value("Cookie"), "tivok_token");
    return !cookie.empty() && tokens_equal(cookie, token);
  }

  void refuse(const httplib::Request& req, httplib::Response& res, const char* reason) {
    // The path only: the query may hold a token and the body is never logged.
    log::warn(kTarget, "Refused {} {}: {}", req.method, req.path, reason);
    res.status = 403;
    res.set_content(R"({"error":"forbidden"})", "application/json");
  }

  void handle_command(const httplib::Request& req, httplib::Response& res) {
    Invocation inv;
    inv.name = req.matches[1];
    std::string window = req.get_header_value("X-Tivok-Window");
    inv.window = valid_label(window) ? window : "";
    inv.token_verified = true;  // the pre-routing handler refused every request without it
    if (req.get_header_value("Content-Type") == "application/octet-stream") {
      inv.bytes = req.body;
    } else if (!req.body.empty()) {
      try {
        inv.args = json::parse(req.body);
      } catch (const json::parse_error& e) {
        res.status = 400;
        res.set_content(dump(json{{"error", fmt::format("invalid JSON arguments: {}", e.what())}}),
                        "application/json");
        return;
      }
    }
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    inv.reply = [promise](Answer a) { promise->set_value(std::move(a)); };
    std::string name = inv.name;
    if (!app.invoke(std::move(inv))) {
      res.status = 404;
      res.set_content(dump(json{{"error", command_not_found(name)}}), "application/json");
      return;
    }
    Answer a = answer.get();
    if (a.refused) {
      res.status = 403;
      res.set_content("{\"error\":" + a.text + "}", "application/json");
    } else if (a.ok) {
      res.status = 200;
      res.set_content(std::move(a.text), "application/json");
    } else {
      res.status = 422;
      res.set_content("{\"error\":" + a.text + "}", "application/json");
    }
  }

  void handle_events(const httplib::Request& req, httplib::Response& res) {
    std::string label = req.has_param("window") ? req.get_param_value("window") : "main";
    if (!valid_label(label)) {
      res.status = 400;
      res.set_content(R"({"error":"invalid window label"})", "application/json");
      return;
    }
    auto queue = std::make_shared<Channel<std::string>>();
    int id = app.events().subscribe_window(label, [queue](const std::string& name, const json& payload) {
      if (queue->size() >= kMaxQueuedEvents) {
        queue->close();  // a stalled reader loses its stream rather than our memory
        return;
      }
      queue->send(dump(json{{"event", name}, {"payload", payload}}));
    });
    {
      std::lock_guard lock(streams_mu);
      streams.insert(queue);
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [queue](size_t offset, httplib::DataSink& sink) {
          if (offset == 0) {
            static constexpr std::string_view hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          auto msg = queue->recv_for(kPingInterval);
          if (!msg) {
            if (queue->closed()) {
              sink.done();
              return true;
            }
            static constexpr std::string_view ping = ": ping\n\n";
            return sink.write(ping.data(), ping.size());
          }
          std::string frame = "data: " + *msg + "\n\n";
          return sink.write(frame.data(), frame.size());
        },
        [this, id, queue](bool) {
          app.events().unsubscribe(id);
          queue->close();
          std::lock_guard lock(streams_mu);
          streams.erase(queue);
        });
  }

  void handle_asset(const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("token")) {
      if (!tokens_equal(req.get_param_value("token"), token)) return refuse(req, res, "invalid token");
      res.set_header("Set-Cookie", "tivok_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_redirect(req.path.empty() ? "/" : req.path, 302);
      return;
    }
    AssetResponse asset = serve_asset(assets, req.target);
    res.status = asset.status;
    res.set_header("Access-Control-Allow-Origin", url());
    res.set_header("Content-Security-Policy", kAssetContentSecurityPolicy);
    res.set_header("Cache-Control", "no-cache");
    // The stored stream is already Brotli: a client that takes it gets it as is (the server
    // would otherwise compress the decoded body again on every request).
    if (asset.slot && req.get_header_value("Accept-Encoding").find("br") != std::string::npos) {
      const AssetSlot* slot = asset.slot;
      res.set_header("Content-Encoding", "br");
      res.set_content_provider(slot->value_len, asset.content_type,
                               [slot](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(reinterpret_cast<const char*>(slot->value) + offset, length);
                               });
      return;
    }
    res.set_content(std::move(asset.body), asset.content_type);
  }

  void install_routes() {
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_payload_max_length(64u << 20);
    server.set_tcp_nodelay(true);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!host_ok(req)) {
        refuse(req, res, "foreign Host");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!origin_ok(req)) {
        refuse(req, res, "foreign Origin");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.path.rfind("/ipc/", 0) == 0 && !token_ok(req)) {
        refuse(req, res, "missing or invalid token");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/ipc/events", [this](const httplib::Request& req, httplib::Response& res) { handle_events(req, res); });
    server.Post(R"(/ipc/(.+))", [this](const httplib::Request& req, httplib::Response& res) { handle_command(req, res); });
    server.Get(R"(/ipc/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { handle_asset(req, res); });
  }
};

IpcServer::IpcServer(App& app, AssetTable assets) : impl_(std::make_unique<Impl>(app, assets)) {}

IpcServer::~IpcServer() { stop(); }

Result<void> IpcServer::start() {
  if (impl_->running) return {};
  impl_->install_routes();
  int port = impl_->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return err("cannot bind the interface server to 127.0.0.1");
  impl_->port = port;
  impl_->running = true;
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() before the loop runs would be lost and the join would never return.
  for (int i = 0; i < 500 && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  log::info(kTarget, "Interface server listening on {}", url());
  if (const char* info = std::getenv("TIVOK_IPC_INFO"); info && *info) {
    FW_TRY(write_ipc_info(info, url(), impl_->token));
  }
  return {};
}

void IpcServer::stop() {
  if (!impl_ || !impl_->running) return;
  {
    std::lock_guard lock(impl_->streams_mu);
    for (auto& q : impl_->streams) q->close();
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->running = false;
}

int IpcServer::port() const { return impl_->port; }
std::string IpcServer::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
const std::string& IpcServer::token() const { return impl_->token; }
std::string IpcServer::window_url(const std::string& page) const {
  return url() + page + "?token=" + impl_->token;
}

}  // namespace fw
