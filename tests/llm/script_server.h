/*
 * The constructor binds a free port, starts the listening thread and returns once the server runs,
 * so base() can be used at once. GET and POST share one handler, which takes replies in order
 * while the test's thread may call script() and requests(); mu_ guards both the script and the
 * record.
 */
#pragma once
// A loopback HTTP server that records each request and answers from a script of replies.
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tivok::test {

struct Recorded {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  // Gives an empty string when the header is absent; has_header tells absent from empty.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class ScriptServer {
 public:
  // Listens on `host`, the loopback address unless another of this machine's addresses is given.
  explicit ScriptServer(std::string host = "127.0.0.1") : host_(std::move(host)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back({req.method, req.path, req.body, req.headers});
        if (!script_.empty()) {
          reply = script_.front();
          script_.pop_front();
        } else {
          // A request beyond the script gets a 500, so with two replies scripted the third call
          // fails visibly.
          reply = {500, "script exhausted", "text/plain"};
        }
      }
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    // Binding comes before the thread starts, so port_ is set before a request can arrive.
    port_ = server_.bind_to_any_port(host_.c_str());
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ScriptServer() {
    // listen_after_bind returns only once the server is stopped, so joining first would hang.
    server_.stop();
    thread_.join();
  }
  void script(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(mu_);
    // Replaces replies not yet used; requests already recorded stay.
    script_.assign(replies.begin(), replies.end());
  }
  std::vector<Recorded> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  int port() const { return port_; }
  std::string base() const { return "http://" + host_ + ":" + std::to_string(port_); }

 private:
  std::string host_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::deque<Reply> script_;
  std::vector<Recorded> requests_;
};

}  // namespace tivok::test
