#include "llm/local_llm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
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
constexpr const char* kServerName = "tivok-dictate-llama-server";
// The server takes a host ending in ".sock" as the path of a Unix socket to listen on.
constexpr const char* kSocketName = "llama.sock";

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

fs::path runtime_folder() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  return dir;
}

// Our socket folders in the runtime folder that an earlier run left behind ("{name}{suffix}.XXXXXX").
void remove_stale_socket_folders(const std::string& suffix) {
  const std::string prefix = std::string(kServerName) + suffix + ".";
  std::error_code ec;
  for (fs::directory_iterator it(runtime_folder(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.rfind(prefix, 0) != 0) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

struct Spawned {
  pid_t pid = -1;
  int error = 0;  // errno of a failed start
};

// Forks the servers. The kernel sends a child its parent-death signal when the thread that forked
// it ends, not the process: this thread lives as long as the process does.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* spawner = new Spawner();  // never destroyed: its thread runs until the end
    return *spawner;
  }
  Spawned run(std::function<Spawned()> job) {
    std::packaged_task<Spawned()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<Spawned()>> queue_;
};

// Starts the server with the parent-death signal set, so that it never outlives us.
Spawned fork_server(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return {-1, error};
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    ::execve(argv[0], argv.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] auto n = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {-1, error};
  }
  return {pid, 0};
}

Spawned spawn_server(const fs::path& executable, const fs::path& model, const fs::path& socket,
                     const std::string& key) {
  std::vector<std::string> args = {executable.string(), "-m", model.string(), "--host", socket.string(),
                                   "-ngl", "99", "-c", "4096", "--jinja", "--no-webui", "--no-slots"};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, "LLAMA_API_KEY=", 14) != 0) env.emplace_back(*e);
  env.push_back("LLAMA_API_KEY=" + key);
  return Spawner::get().run([&] { return fork_server(args, env); });
}

}  // namespace

fs::path pid_file_path(const std::string& suffix) {
  return runtime_folder() / (kServerName + suffix + ".pid");
}

fw::Result<fs::path> new_socket_folder(const std::string& suffix) {
  const std::string name = kServerName + suffix + ".XXXXXX";
  fs::path base = runtime_folder();
  if ((base / name / kSocketName).string().size() >= sizeof(sockaddr_un::sun_path)) base = "/tmp";
  std::string folder = (base / name).string();
  if (::mkdtemp(folder.data()) == nullptr)
    return fw::err("no folder for the formatter socket in {}: {}", base.string(), std::strerror(errno));
  return fs::path(folder);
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

fs::path LocalLlm::RunningServer::socket() const { return folder / kSocketName; }

void LocalLlm::stop(RunningServer& server) {
  if (!server.exited) {
    ::kill(server.pid, SIGKILL);
    int status = 0;
    while (::waitpid(server.pid, &status, 0) < 0 && errno == EINTR) {
    }
    server.exited = true;
  }
  std::error_code ec;
  fs::remove_all(server.folder, ec);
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
      return ServerEndpoint{r.socket(), r.api_key};
    stop(r);
    running_.reset();
  }
  const fs::path pid_file = pid_file_path(pid_suffix_);
  auto executable = find_server_executable();
  clear_stale_server(pid_file, executable ? std::optional<fs::path>(executable.value()) : std::nullopt);
  remove_stale_socket_folders(pid_suffix_);
  if (!executable) return fw::err(executable.error());
  std::error_code ec;
  if (!fs::exists(model_path, ec) || ec) return fw::err("formatter model missing: {}", model_path.string());
  FW_TRY_ASSIGN(auto folder, new_socket_folder(pid_suffix_));
  RunningServer server{model_path, "", -1, true, folder, false};
  fw::log::info(kLog, "Starting local formatter {} on {}", model_path.string(), server.socket().string());
  auto key = new_api_key();
  if (!key) {
    stop(server);
    return fw::err(key.error());
  }
  auto spawned = spawn_server(executable.value(), model_path, server.socket(), key.value());
  if (spawned.error != 0) {
    stop(server);
    return fw::err(spawn_error(spawned.error));
  }
  server.api_key = key.value();
  server.pid = spawned.pid;
  server.exited = false;
  write_pid_file(pid_file, server.pid);
  running_ = std::move(server);
  return ServerEndpoint{running_->socket(), running_->api_key};
}

void LocalLlm::mark_unhealthy(const fs::path& socket) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_ && running_->socket() == socket) running_->unhealthy = true;
}

bool LocalLlm::health_check(const fs::path& socket, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  const std::string url = "http://localhost/health";
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= timeout) return false;
    llm_client::HttpClient client({});
    client.set_unix_socket(socket.string());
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
  if (!health_check(endpoint->socket, kHealthWait)) {
    fw::log::warn(kLog, "Local formatter did not become healthy");
    mark_unhealthy(endpoint->socket);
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
  if (!health_check(endpoint.socket, kHealthWait)) {
    mark_unhealthy(endpoint.socket);
    return fw::err("local formatter not healthy");
  }
  llm_client::HttpClient client({{"Authorization", "Bearer " + endpoint.api_key},
                                 {"Content-Type", "application/json"}});
  client.set_total_timeout(kRequestLimit);
  client.set_unix_socket(endpoint.socket.string());
  auto answer = client.post("http://localhost/v1/chat/completions", local_request_body(messages, max_tokens));
  if (auto* e = std::get_if<llm_client::HttpError>(&answer)) {
    std::string text = e->description;
    if (e->causes.size() > 1) text += ": " + e->causes.back();
    return fw::err("local formatter request failed: {}", text);
  }
  return local_answer_content(std::get<llm_client::HttpResponse>(answer).body);
}

}  // namespace tivok::llm
