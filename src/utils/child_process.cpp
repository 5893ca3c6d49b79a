/*
 * Starts a child with its standard output on a pipe, reads that pipe to its end, then reaps the
 * child and returns the output with the status. Both public functions share this path and differ
 * only in whether PATH is searched.
 */
#include "utils/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tivok {

namespace {

fw::Result<ProcessOutput> spawn_and_collect(const std::string& path, const std::vector<std::string>& args,
                                            bool search_path) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy that dup2 makes on
  // descriptor 1 lacks the flag and survives.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fw::err("{}", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = search_path ? ::posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(), environ)
                             : ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed next: while it stayed open, the read loop would never see end
  // of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    ::close(fds[0]);
    return fw::err("{}", std::strerror(rc));
  }
  ProcessOutput result;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) result.out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, because a child blocked on a full pipe would never
  // exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

fw::Result<ProcessOutput> run_process(const std::string& path, const std::vector<std::string>& args) {
  return spawn_and_collect(path, args, false);
}

fw::Result<ProcessOutput> run_program(const std::string& name, const std::vector<std::string>& args) {
  return spawn_and_collect(name, args, true);
}

}  // namespace tivok
