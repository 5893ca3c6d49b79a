#pragma once
// A loopback server of one model payload for the download tests.
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tivok::test {

// `n` bytes of a fixed pseudo-random sequence.
inline std::string random_bytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string sha_hex(const std::string& data, bool upper = false) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char b : d) out += upper ? fmt::format("{:02X}", b) : fmt::format("{:02x}", b);
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Serves one payload under several behaviours: "/range" honours Range with 206,
// "/cut" stops after half the payload, "/stall" sends one chunk and then waits until released,
// "/404" and "/416" refuse, "/endless" sends the payload's start over and over without a length,
// "/longer" the payload twice, "/fresh-only" refuses every Range with 416.
class FileServer {
 public:
  // Where "/endless" does end after all, so that a download that is not cut off fails its test
  // instead of filling the disk.
  static constexpr size_t kEndlessEnd = size_t{64} << 20;

  explicit FileServer(std::string payload) : payload_(std::move(payload)) {
    server_.Get("/range", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(payload_, "application/octet-stream");  // the server library answers a Range with 206
    });
    server_.Get("/cut", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const size_t half = payload_.size() / 2;
      res.set_content_provider(payload_.size(), "application/octet-stream",
                               [this, half](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= half) return false;  // drops the connection
                                 sink.write(payload_.data() + offset, half - offset);
                                 return true;
                               });
    });
    server_.Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content_provider(payload_.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   sink.write(payload_.data(), 4096);
                                   return true;
                                 }
                                 std::unique_lock<std::mutex> lock(mu_);
                                 cv_.wait(lock, [this] { return released_; });
                                 return false;
                               });
    });
    server_.Get("/endless", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= kEndlessEnd) {
          sink.done();
          return true;
        }
        return sink.write(payload_.data(), std::min<size_t>(payload_.size(), 65536));
      });
    });
    server_.Get("/longer", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(payload_ + payload_, "application/octet-stream");
    });
    server_.Get("/fresh-only", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (req.has_header("Range")) {
        res.status = 416;
        return;
      }
      res.set_content(payload_, "application/octet-stream");
    });
    server_.Get("/404", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 404;
    });
    server_.Get("/416", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 416;
      res.set_content("no", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FileServer() {
    release();
    server_.stop();
    thread_.join();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.emplace_back(req.path, req.get_header_value("Range"));
  }
  std::string payload_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::pair<std::string, std::string>> requests_;
};

}  // namespace tivok::test
