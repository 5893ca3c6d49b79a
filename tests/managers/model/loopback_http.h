/*
 * Gives download tests a real HTTP server and the file helpers to fill and check it. A test
 * constructs Nginx, which picks a port and writes the configuration, puts files below html(),
 * calls start() and fetches from url(). start() returns once connections are accepted; the
 * destructor ends the process if it still runs.
 */
#pragma once
// Loopback HTTP servers for download tests: a free port and nginx started with its own prefix.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "managers/model/download/sha256_verification.h"

extern char** environ;

namespace tivok::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binds with port 0, which makes the kernel choose an unused one, and reads the choice back with
// getsockname. The socket is closed again, so the port is not reserved for the caller.
inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool can_connect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The seed is fixed, so equal lengths give equal bytes in each run, and a shorter result is the
// beginning of a longer one.
inline std::string random_bytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// The parent folder must exist; the file is closed when the statement ends, so it can be served or
// hashed right after.
inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline std::string sha_of(const fs::path& p) { return sha256_file(p).value(); }

// nginx on a loopback port with its own prefix; "/slow/" is rate limited.
class Nginx {
 public:
  explicit Nginx(const fs::path& prefix) : prefix_(prefix), port_(free_port()) {
    fs::create_directories(prefix / "html" / "slow");
    fs::create_directories(prefix / "temp");
    // Doubled braces are literal ones for fmt; {0} is the prefix and {1} the port. With daemon and
    // master process off, the spawned process is the server itself, so pid_ is the right one to
    // signal and wait for.
    std::ofstream(prefix / "nginx.conf") << fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/temp/body;
  proxy_temp_path {0}/temp/proxy;
  fastcgi_temp_path {0}/temp/fastcgi;
  uwsgi_temp_path {0}/temp/uwsgi;
  scgi_temp_path {0}/temp/scgi;
  server {{
    listen 127.0.0.1:{1};
    root {0}/html;
    location /slow/ {{ limit_rate 64k; }}
  }}
}}
)", prefix.string(), port_);
    fs::permissions(prefix, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  ~Nginx() { stop(); }

  // Returns void because the ASSERT and FAIL macros leave the function with a plain return.
  void start() {
    std::string conf = (prefix_ / "nginx.conf").string();
    std::string pfx = prefix_.string() + "/";
    const char* argv[] = {"/usr/sbin/nginx", "-p", pfx.c_str(), "-c", conf.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // nginx tells nothing when it listens: try until it takes a connection or exits. The limit
    // only turns a hang into a failure.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!can_connect(port_)) {
      int status = 0;
      // With WNOHANG this gives 0 while nginx runs and its pid once it has exited.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process is already reaped, so stop() must not signal this number again.
        pid_ = 0;
        FAIL() << "nginx exited: " << read_file(prefix_ / "error.log");
      }
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << read_file(prefix_ / "error.log");
      std::this_thread::sleep_for(10ms);
    }
  }
  // Ends the server without letting it finish anything, so open transfers break off.
  void kill_now() {
    // Also guards the signal: kill with pid 0 would reach the test's whole process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  // Waits for the exit, so on return the port no longer listens. start() may then be called again
  // with the same port and configuration.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  fs::path html() const { return prefix_ / "html"; }
  // The path comes without a leading slash, as in url("slow/big.bin").
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}/{}", port_, path); }

 private:
  fs::path prefix_;
  int port_;
  // Zero means that no process is running.
  pid_t pid_ = 0;
};

}  // namespace tivok::test
