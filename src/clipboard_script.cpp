#include "clipboard_script.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace tivok {
namespace {

std::string exit_code_text(int status) {
  if (WIFEXITED(status)) return fmt::format("Some({})", WEXITSTATUS(status));
  return "None";
}

// Waits for `pid` for at most `limit`; false when it is still running then.
bool wait_within(pid_t pid, std::chrono::milliseconds limit, int& status) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd fd{pidfd, POLLIN, 0};
    int n;
    do n = poll(&fd, 1, static_cast<int>(limit.count()));
    while (n < 0 && errno == EINTR);
    close(pidfd);
    if (n == 0) return false;
  }
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return true;
  return true;
}

}  // namespace

fw::Result<void> start_external_script(const std::string& path, const std::string& arg, std::chrono::milliseconds limit,
                                       std::function<void(fw::Result<void>)> done) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::string program = path, argument = arg;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fw::err("Failed to execute external script '{}': {}", path, std::strerror(rc));
  std::thread([pid, path, limit, done = std::move(done)] {
    int status = 0;
    if (!wait_within(pid, limit, status)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      done(fw::err("External script '{}' did not finish within {} ms and was stopped", path, limit.count()));
      return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) done({});
    else done(fw::err("External script '{}' failed with exit code {}", path, exit_code_text(status)));
  }).detach();
  return {};
}

}  // namespace tivok
