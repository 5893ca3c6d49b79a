#include "clipboard_script.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

extern char** environ;

namespace tivok {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGroupPoll = std::chrono::milliseconds(200);

std::string exit_code_text(int status) {
  if (WIFEXITED(status)) return fmt::format("Some({})", WEXITSTATUS(status));
  return "None";
}

int wait_status(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return W_EXITCODE(info.si_status, 0);
  return W_EXITCODE(0, info.si_status);
}

// Waits until `pid` has ended, at most until `deadline`, and leaves it unreaped so that its
// process and group ids stay taken. False when it is still running then.
bool wait_for_exit(pid_t pid, Clock::time_point deadline, int& status) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    int n;
    do {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd fd{pidfd, POLLIN, 0};
      n = poll(&fd, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    } while (n < 0 && errno == EINTR);
    close(pidfd);
    if (n == 0) return false;
  }
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0)
    if (errno != EINTR) return true;
  status = wait_status(info);
  return true;
}

void reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Whether a process other than `leader` still belongs to the process group `group`.
bool group_has_members(pid_t group, pid_t leader) {
  struct Close {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, Close> proc(opendir("/proc"));
  if (!proc) return false;
  while (const dirent* entry = readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == leader) continue;
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // pid (comm) state ppid pgrp ...
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 && pgrp == group &&
        state != 'Z')
      return true;
  }
  return false;
}

}  // namespace

fw::Result<std::string> checked_script_path(const std::string& path, uid_t user) {
  if (path.empty() || path.front() != '/') return fw::err("External script '{}' is not an absolute path", path);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return fw::err("Failed to execute external script '{}': {}", path, std::strerror(errno));
  struct stat st {};
  if (::stat(real.get(), &st) != 0)
    return fw::err("Failed to execute external script '{}': {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fw::err("External script '{}' is not a regular file", path);
  if (st.st_uid != user && st.st_uid != 0)
    return fw::err("External script '{}' is not owned by you or root", path);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fw::err("External script '{}' is writable by group or others", path);
  return std::string(real.get());
}

fw::Result<void> start_external_script(const std::string& path, const std::string& arg, std::chrono::milliseconds limit,
                                       std::function<void(fw::Result<void>)> done) {
  FW_TRY_ASSIGN(const std::string program, checked_script_path(path, ::getuid()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string name = path, argument = arg;
  char* argv[] = {name.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fw::err("Failed to execute external script '{}': {}", path, std::strerror(rc));
  const auto deadline = Clock::now() + limit;
  std::thread([pid, path, limit, deadline, done = std::move(done)]() mutable {
    int status = 0;
    if (!wait_for_exit(pid, deadline, status)) {
      kill(-pid, SIGKILL);
      reap(pid);
      done(fw::err("External script '{}' did not finish within {} ms and was stopped", path, limit.count()));
      return;
    }
    // The outcome goes out at once; the callback (and what it holds) is let go before the wait
    // below for what the script left running.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) done({});
    else done(fw::err("External script '{}' failed with exit code {}", path, exit_code_text(status)));
    done = nullptr;
    // The unreaped leader keeps the group id ours until the group is ended.
    while (group_has_members(pid, pid)) {
      if (Clock::now() >= deadline) {
        kill(-pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(kGroupPoll, deadline - Clock::now()));
    }
    reap(pid);
  }).detach();
  return {};
}

}  // namespace tivok
