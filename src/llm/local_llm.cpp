#include "llm/local_llm.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/quoted.h"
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

// Reads at most 4 KiB. Never blocks on a FIFO or a device planted at the path; with
// `only_ours_regular` (a file in a folder others may write to) a link is not followed and only a
// regular file of ours is read.
std::optional<std::string> read_small_file(const fs::path& path, bool only_ours_regular) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (only_ours_regular ? O_NOFOLLOW : 0));
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (only_ours_regular && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
    ::close(fd);
    return std::nullopt;
  }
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
  auto comm = read_small_file(proc / "comm", false);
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
  auto text = read_small_file(pid_file, true);
  std::error_code ec;
  if (!text) {
    // Not a regular file of ours (or none): whatever lies there is no pid of ours.
    fs::remove(pid_file, ec);
    return;
  }
  const std::string trimmed = trim(*text);
  if (auto pid = parse_pid(trimmed); pid && is_our_stale_server(*pid, executable)) {
    fw::log::info(kLog, "Stopping stale formatter sidecar (pid {})", trimmed);
    ::kill(*pid, SIGTERM);
  }
  fs::remove(pid_file, ec);
}

// Written only into a new regular file of ours: a link, FIFO or another user's file planted at the
// path is never followed, opened for good or written through.
void write_pid_file(const fs::path& path, pid_t pid) {
  std::error_code ec;
  fs::remove(path, ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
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

// A line of the server's output as it may be shown: control characters become spaces, and it is
// cut at kLineLimit bytes.
constexpr size_t kLineLimit = 300;
constexpr size_t kKeptLines = 16;    // lines kept of the output, the rest is read and dropped
constexpr size_t kReasonLines = 4;   // the last lines that make the reason of a failure

std::string printable_line(std::string line) {
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  line = trim(std::move(line));
  if (line.size() > kLineLimit) line = line.substr(0, kLineLimit) + "...";
  return line;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

struct ChildWatch {
  explicit ChildWatch(fs::path model_path) : model(std::move(model_path)) {}
  const fs::path model;
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  int status = 0;
  bool answered = false;  // "/health" answered 2xx at least once
  bool reported = false;  // its end was told already
  std::deque<std::string> lines;
  std::string partial;

  void add_output(const char* data, size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < n; ++i) {
      if (data[i] == '\n') {
        keep(std::move(partial));
        partial.clear();
      } else if (partial.size() <= kLineLimit) {
        partial += data[i];
      }
    }
  }
  void keep(std::string line) {
    line = printable_line(std::move(line));
    if (line.empty()) return;
    lines.push_back(std::move(line));
    if (lines.size() > kKeptLines) lines.pop_front();
  }
  void finish(int wait_status) {
    std::lock_guard<std::mutex> lock(mu);
    if (!partial.empty()) keep(std::move(partial));
    partial.clear();
    status = wait_status;
    exited = true;
    cv.notify_all();
  }
  // The last lines that say "error" or "failed" (the last lines when none does), oldest first;
  // how it ended when it said nothing.
  std::string reason_locked() const {
    auto tells = [](const std::string& line) {
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos;
    };
    const bool any = std::any_of(lines.begin(), lines.end(), tells);
    std::vector<const std::string*> picked;  // newest first
    for (auto it = lines.rbegin(); it != lines.rend() && picked.size() < kReasonLines; ++it)
      if (!any || tells(*it)) picked.push_back(&*it);
    std::string out;
    for (auto it = picked.rbegin(); it != picked.rend(); ++it) out += (out.empty() ? "" : " | ") + **it;
    if (!out.empty()) return out;
    if (WIFEXITED(status)) return fmt::format("exited with code {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
    return "ended";
  }
  bool has_exited() {
    std::lock_guard<std::mutex> lock(mu);
    return exited;
  }
  // True once the child has exited, waiting at most `limit` for it.
  bool wait_exit(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [this] { return exited; });
  }
};

namespace {

// Reads the child's output until the child exits (seen through its pidfd, or the output's end
// where there is none), then reaps it: the only waitpid of a started server.
void watch_child(pid_t pid, int output, std::shared_ptr<ChildWatch> watch) {
  const int pidfd = open_pidfd(pid);
  ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);
  char buf[4096];
  bool output_open = true;
  auto drain = [&] {
    for (;;) {
      const ssize_t n = ::read(output, buf, sizeof buf);
      if (n > 0) {
        watch->add_output(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) output_open = false;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  };
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    if (output_open) fds[count++] = {output, POLLIN, 0};
    if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
    if (count == 0) break;  // no pidfd and the output ended
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (output_open) drain();
    if (pidfd >= 0 && (fds[count - 1].revents & (POLLIN | POLLHUP | POLLERR))) {
      drain();  // what it wrote last
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
  ::close(output);
  watch->finish(status);
}

struct Spawned {
  pid_t pid = -1;
  int error = 0;  // errno of a failed start
  int output = -1;  // read end of the child's standard output and error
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
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return {-1, error};
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    for (int fd : {report[0], report[1], output[0], output[1]}) ::close(fd);
    return {-1, error};
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // dup2 clears close-on-exec on the copies only.
    ::dup2(output[1], 1);
    ::dup2(output[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] auto n = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(output[1]);
  int error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    ::close(output[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {-1, error};
  }
  return {pid, 0, output[0]};
}

Spawned spawn_server(const fs::path& executable, const fs::path& model, const fs::path& socket,
                     const std::string& key) {
  const std::string threads = std::to_string(formatter_threads());
  std::vector<std::string> args = {executable.string(), "-m", model.string(), "--host", socket.string(),
                                   "-ngl", "99", "-c", "4096", "--jinja", "--no-webui", "--no-slots",
                                   "--threads", threads, "--threads-batch", threads};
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

int formatter_threads(int logical_cpus, int physical_cores) {
  constexpr int kSpeechThreadCap = 4;  // the speech library's own default: its physical cores, at most 4
  const int speech = std::clamp(physical_cores, 1, kSpeechThreadCap);
  return std::max(1, logical_cpus - speech);
}

int formatter_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    const int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return formatter_threads(n, n);
  }
  std::set<std::pair<int, int>> cores;
  int logical = 0;
  auto topology = [](int cpu, const char* what) {
    std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/" + what);
    int v = -1;
    return (in >> v) ? v : -1;
  };
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    ++logical;
    const int core = topology(c, "core_id");
    // Without topology every processor counts as a core of its own.
    cores.emplace(core < 0 ? -1 - c : topology(c, "physical_package_id"), core < 0 ? c : core);
  }
  return formatter_threads(logical, static_cast<int>(cores.size()));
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
  if (server.child) {
    std::unique_lock<std::mutex> lock(server.child->mu);
    if (!server.child->exited) {
      ::kill(server.pid, SIGKILL);
      // Its watcher reaps it.
      server.child->cv.wait(lock, [&] { return server.child->exited; });
    }
  }
  std::error_code ec;
  fs::remove_all(server.folder, ec);
}

std::optional<LocalLlm::FailedModel> LocalLlm::identify(const fs::path& model_path) {
  struct stat st {};
  if (::stat(model_path.c_str(), &st) != 0) return std::nullopt;
  FailedModel m;
  m.path = model_path.lexically_normal();
  m.dev = st.st_dev;
  m.ino = st.st_ino;
  m.size = st.st_size;
  m.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return m;
}

void LocalLlm::set_load_failure_sink(LoadFailureSink sink) {
  std::lock_guard<std::mutex> lock(mu_);
  on_load_failure_ = std::move(sink);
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
    bool alive = !r.child->has_exited();
    // Reaped a moment ago: its watcher is about to say so.
    if (alive && ::kill(r.pid, 0) != 0 && errno == ESRCH) alive = !r.child->wait_exit(std::chrono::seconds(5));
    if (alive && !r.unhealthy && r.model_path.lexically_normal() == model_path.lexically_normal())
      return ServerEndpoint{r.socket(), r.api_key, r.child};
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
  if (failed_) {
    // The same file as it was when the server could not load it: no new start.
    const auto now = identify(model_path);
    const FailedModel& f = *failed_;
    if (now && now->path == f.path && now->dev == f.dev && now->ino == f.ino && now->size == f.size &&
        now->mtime_ns == f.mtime_ns)
      return fw::err("local formatter cannot load {}: {}", model_path.filename().string(), f.reason);
    if (now && now->path == f.path) failed_.reset();
  }
  FW_TRY_ASSIGN(auto folder, new_socket_folder(pid_suffix_));
  RunningServer server{model_path, "", -1, nullptr, folder, false};
  fw::log::info(kLog, "Starting local formatter {} on {}", fw::quoted(model_path.string()), fw::quoted(server.socket().string()));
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
  server.child = std::make_shared<ChildWatch>(model_path.lexically_normal());
  std::thread(watch_child, spawned.pid, spawned.output, server.child).detach();
  write_pid_file(pid_file, server.pid);
  running_ = std::move(server);
  return ServerEndpoint{running_->socket(), running_->api_key, running_->child};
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

fw::Result<void> LocalLlm::wait_healthy(const ServerEndpoint& endpoint, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  ChildWatch& child = *endpoint.child;
  for (;;) {
    if (child.has_exited()) break;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= timeout) {
      mark_unhealthy(endpoint.socket);
      return fw::err("local formatter not healthy");
    }
    llm_client::HttpClient client({});
    client.set_unix_socket(endpoint.socket.string());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - elapsed);
    client.set_total_timeout(std::max(std::chrono::milliseconds(50), std::min(left, std::chrono::milliseconds(2000))));
    auto answer = client.get("http://localhost/health");
    if (auto* r = std::get_if<llm_client::HttpResponse>(&answer); r && r->status >= 200 && r->status <= 299) {
      std::lock_guard<std::mutex> lock(child.mu);
      child.answered = true;
      return {};
    }
    // The pause ends early when the child exits.
    if (child.wait_exit(kPollPause)) break;
  }

  // The child has exited. One that never answered and ended by its own exit code or a crash could
  // not load its model file: remembered until the file changes.
  std::string reason;
  bool load_failure = false;
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(child.mu);
    reason = child.reason_locked();
    const int st = child.status;
    const bool crashed = WIFSIGNALED(st) && WTERMSIG(st) != SIGKILL && WTERMSIG(st) != SIGTERM &&
                         WTERMSIG(st) != SIGINT && WTERMSIG(st) != SIGHUP;
    load_failure = !child.answered && ((WIFEXITED(st) && WEXITSTATUS(st) != 0) || crashed);
    tell = !child.reported;
    child.reported = true;
  }
  const std::string name = child.model.filename().string();
  if (!load_failure) {
    if (tell) fw::log::warn(kLog, "Local formatter stopped: {}", fw::quoted(reason));
    return fw::err("local formatter stopped: {}", reason);
  }
  LoadFailureSink sink;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto id = identify(child.model)) {
      id->reason = reason;
      failed_ = std::move(*id);
    }
    sink = on_load_failure_;
  }
  if (tell) {
    fw::log::warn(kLog, "Local formatter cannot load {}: {}", fw::quoted(name), fw::quoted(reason));
    if (sink) sink(child.model, reason);
  }
  return fw::err("local formatter cannot load {}: {}", name, reason);
}

void LocalLlm::start_and_wait_healthy(const fs::path& model_path) {
  auto endpoint = ensure_running(model_path);
  if (!endpoint) {
    fw::log::debug(kLog, "Local formatter not started: {}", endpoint.error());
    return;
  }
  if (auto healthy = wait_healthy(*endpoint, kHealthWait); !healthy)
    fw::log::warn(kLog, "Local formatter did not become healthy: {}", healthy.error());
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
  FW_TRY(wait_healthy(endpoint, kHealthWait));
  llm_client::HttpClient client({{"Authorization", "Bearer " + endpoint.api_key},
                                 {"Content-Type", "application/json"}});
  client.set_total_timeout(kRequestLimit);
  client.set_unix_socket(endpoint.socket.string());
  auto answer = client.post("http://localhost/v1/chat/completions", local_request_body(messages, max_tokens));
  if (auto* e = std::get_if<llm_client::HttpError>(&answer)) {
    std::string text = e->description;
    if (e->causes.size() > 1) text += ": " + e->causes.back();
    // A server that died under the request closed its socket: say so with its last lines (its
    // watcher notices the exit a moment after the socket's end).
    if (endpoint.child->wait_exit(std::chrono::milliseconds(250))) {
      std::lock_guard<std::mutex> lock(endpoint.child->mu);
      const bool tell = !endpoint.child->reported;
      endpoint.child->reported = true;
      const std::string reason = endpoint.child->reason_locked();
      if (tell) fw::log::warn(kLog, "Local formatter stopped during a request: {}", fw::quoted(reason));
      return fw::err("local formatter stopped during the request ({}): {}", text, reason);
    }
    return fw::err("local formatter request failed: {}", text);
  }
  return local_answer_content(std::get<llm_client::HttpResponse>(answer).body);
}

}  // namespace tivok::llm
