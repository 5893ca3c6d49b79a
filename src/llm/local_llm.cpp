#include "llm/local_llm.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "llm_client/http.h"
#include "log_target.h"

extern char** environ;

namespace tivok::llm {
namespace {

namespace fs = std::filesystem;
constexpr const char* kLog = TIVOK_LOG_TARGET("formatter::local_llm");
constexpr auto kHealthWait = std::chrono::seconds(30);
constexpr auto kPollPause = std::chrono::milliseconds(150);
constexpr auto kRequestLimit = std::chrono::seconds(20);

std::string trim(std::string s) {
  const char* ws = " \t\r\n\f\v";
  s.erase(0, s.find_first_not_of(ws));
  const auto end = s.find_last_not_of(ws);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

std::optional<std::string> read_small_file(const fs::path& path, bool follow_links) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 4096) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A positive process id, or nothing for any other text.
std::optional<pid_t> parse_pid(const std::string& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return std::nullopt;
  return static_cast<pid_t>(v);
}

// True when the process runs `executable`, belongs to us and its command name says llama-server.
bool is_our_stale_server(pid_t pid, const std::optional<fs::path>& executable) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  auto comm = read_small_file(proc / "comm", true);
  if (!comm || comm->find("llama-server") == std::string::npos) return false;
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  if (!executable) return false;
  std::error_code ec;
  const fs::path exe = fs::read_symlink(proc / "exe", ec);
  if (ec) return false;
  const fs::path want = fs::weakly_canonical(*executable, ec);
  return !ec && exe == want;
}

void clear_stale_server(const fs::path& pid_file, const std::optional<fs::path>& executable) {
  auto text = read_small_file(pid_file, false);
  if (!text) return;
  const std::string trimmed = trim(*text);
  if (auto pid = parse_pid(trimmed); pid && is_our_stale_server(*pid, executable)) {
    fw::log::info(kLog, "Stopping stale formatter sidecar (pid {})", trimmed);
    ::kill(*pid, SIGTERM);
  }
  std::error_code ec;
  fs::remove(pid_file, ec);
}

void write_pid_file(const fs::path& path, pid_t pid) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  const std::string text = std::to_string(pid);
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

std::optional<uint16_t> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<uint16_t> port;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

struct Spawned {
  pid_t pid = -1;
  int error = 0;  // errno of a failed spawn
};

Spawned spawn_server(const fs::path& executable, const fs::path& model, uint16_t port,
                                      const std::string& key) {
  std::vector<std::string> args = {executable.string(), "-m",  model.string(), "--host", "127.0.0.1",
                                   "--port", std::to_string(port), "-ngl", "99", "-c", "4096",
                                   "--jinja", "--no-webui", "--no-slots"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, "LLAMA_API_KEY=", 14) != 0) env.emplace_back(*e);
  env.push_back("LLAMA_API_KEY=" + key);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, rc};
  return {pid, 0};
}

}  // namespace

fs::path pid_file_path(const std::string& suffix) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  return fs::path(dir) / ("tivok-dictate-llama-server" + suffix + ".pid");
}

std::string spawn_error(int error_number) {
  return fmt::format("failed to start llama-server: {}", std::strerror(error_number));
}

fw::Result<std::string> new_api_key() {
  unsigned char bytes[24];
  if (::getentropy(bytes, sizeof bytes) != 0)
    return fw::err("no randomness for the sidecar key: {}", std::strerror(errno));
  std::string key;
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

fw::Result<fs::path> find_server_executable() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / "llama-server";
    if (fs::exists(beside, ec)) return beside;
  }
  if (const char* env = std::getenv("TIVOK_LLAMA_SERVER"); env != nullptr) return fs::path(env);
  return fw::err("llama-server not found");
}

LocalLlm::LocalLlm(std::string pid_suffix) : pid_suffix_(std::move(pid_suffix)) {}

LocalLlm::~LocalLlm() {
  std::lock_guard<std::mutex> lock(mu_);
  if (poisoned_ || !running_) return;
  stop(*running_);
  running_.reset();
  std::error_code ec;
  fs::remove(pid_file_path(pid_suffix_), ec);
}

void LocalLlm::stop(RunningServer& server) {
  if (server.exited) return;
  ::kill(server.pid, SIGKILL);
  int status = 0;
  while (::waitpid(server.pid, &status, 0) < 0 && errno == EINTR) {
  }
  server.exited = true;
}

std::optional<pid_t> LocalLlm::child_pid() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!running_) return std::nullopt;
  return running_->pid;
}

fw::Result<ServerEndpoint> LocalLlm::ensure_running(const fs::path& model_path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (poisoned_) return fw::err("local llm lock poisoned");
  try {
    return ensure_running_locked(model_path);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

fw::Result<ServerEndpoint> LocalLlm::ensure_running_locked(const fs::path& model_path) {
  if (running_) {
    RunningServer& r = *running_;
    bool alive = false;
    if (!r.exited) {
      int status = 0;
      const pid_t got = ::waitpid(r.pid, &status, WNOHANG);
      if (got == r.pid) r.exited = true;
      alive = got == 0;
    }
    if (alive && !r.unhealthy && r.model_path.lexically_normal() == model_path.lexically_normal())
      return ServerEndpoint{r.port, r.api_key};
    stop(r);
    running_.reset();
  }
  const fs::path pid_file = pid_file_path(pid_suffix_);
  auto executable = find_server_executable();
  clear_stale_server(pid_file, executable ? std::optional<fs::path>(executable.value()) : std::nullopt);
  if (!executable) return fw::err(executable.error());
  std::error_code ec;
  if (!fs::exists(model_path, ec) || ec) return fw::err("formatter model missing: {}", model_path.string());
  const auto port = free_loopback_port();
  if (!port) return fw::err("no free port");
  fw::log::info(kLog, "Starting local formatter {} on port {}", model_path.string(), *port);
  FW_TRY_ASSIGN(auto key, new_api_key());
  auto spawned = spawn_server(executable.value(), model_path, *port, key);
  if (spawned.error != 0) return fw::err(spawn_error(spawned.error));
  const pid_t pid = spawned.pid;
  write_pid_file(pid_file, pid);
  running_ = RunningServer{model_path, key, pid, false, *port, false};
  return ServerEndpoint{*port, key};
}

void LocalLlm::mark_unhealthy(uint16_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_ && running_->port == port) running_->unhealthy = true;
}

bool LocalLlm::health_check(uint16_t port, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  const std::string url = fmt::format("http://127.0.0.1:{}/health", port);
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= timeout) return false;
    llm_client::HttpClient client({});
    // One poll never outlasts the remaining wait (and at most 2 s).
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - elapsed);
    client.set_total_timeout(std::max(std::chrono::milliseconds(50), std::min(left, std::chrono::milliseconds(2000))));
    auto answer = client.get(url);
    if (auto* r = std::get_if<llm_client::HttpResponse>(&answer); r && r->status >= 200 && r->status <= 299)
      return true;
    std::this_thread::sleep_for(kPollPause);
  }
}

void LocalLlm::start_and_wait_healthy(const fs::path& model_path) {
  auto endpoint = ensure_running(model_path);
  if (!endpoint) {
    fw::log::debug(kLog, "Local formatter not started: {}", endpoint.error());
    return;
  }
  if (!health_check(endpoint->port, kHealthWait)) {
    fw::log::warn(kLog, "Local formatter did not become healthy");
    mark_unhealthy(endpoint->port);
  }
}

std::string local_request_body(const nlohmann::json& messages, uint32_t max_tokens) {
  nlohmann::ordered_json body;
  body["model"] = "local";
  body["messages"] = nlohmann::ordered_json::parse(messages.dump());
  body["temperature"] = 0;
  body["max_tokens"] = max_tokens;
  body["chat_template_kwargs"] = {{"enable_thinking", false}};
  return body.dump();
}

fw::Result<std::string> local_answer_content(const std::string& body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fw::err("local formatter bad response: {}", e.what());
  }
  const auto* p = &doc;
  if (!p->is_object() || !p->contains("choices")) return fw::err("local formatter returned no content");
  p = &(*p)["choices"];
  if (!p->is_array() || p->empty()) return fw::err("local formatter returned no content");
  p = &(*p)[0];
  if (!p->is_object() || !p->contains("message")) return fw::err("local formatter returned no content");
  p = &(*p)["message"];
  if (!p->is_object() || !p->contains("content") || !(*p)["content"].is_string())
    return fw::err("local formatter returned no content");
  return (*p)["content"].get<std::string>();
}

fw::Result<std::string> LocalLlm::complete(const fs::path& model_path, nlohmann::json messages, uint32_t max_tokens) {
  FW_TRY_ASSIGN(auto endpoint, ensure_running(model_path));
  if (!health_check(endpoint.port, kHealthWait)) {
    mark_unhealthy(endpoint.port);
    return fw::err("local formatter not healthy");
  }
  llm_client::HttpClient client({{"Authorization", "Bearer " + endpoint.api_key},
                                 {"Content-Type", "application/json"}});
  client.set_total_timeout(kRequestLimit);
  auto answer = client.post(fmt::format("http://127.0.0.1:{}/v1/chat/completions", endpoint.port),
                            local_request_body(messages, max_tokens));
  if (auto* e = std::get_if<llm_client::HttpError>(&answer)) {
    std::string text = e->description;
    if (e->causes.size() > 1) text += ": " + e->causes.back();
    return fw::err("local formatter request failed: {}", text);
  }
  return local_answer_content(std::get<llm_client::HttpResponse>(answer).body);
}

}  // namespace tivok::llm
