// The real executable's exit status and output streams for the command-line paths that end the process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

Outcome run(std::vector<std::string> args) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]), close(err[0]), close(out[1]), close(err[1]);
    unsetenv("DISPLAY");
    std::vector<char*> argv{const_cast<char*>(TIVOK_APP_EXE)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(TIVOK_APP_EXE, argv.data());
    _exit(127);
  }
  close(out[1]), close(err[1]);
  Outcome o;
  o.err = drain(err[0]);  // help and errors are short: no pipe fills while the other waits
  o.out = drain(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

TEST(CliExecutable, HelpOnStandardOutput) {
  Outcome o = run({"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("tivok-derizur"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("--transcribe-file"), std::string::npos);
  EXPECT_EQ(o.err, "");
}

TEST(CliExecutable, ErrorsOnStandardErrorWithStatusTwo) {
  for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"--repeat", "abc"}, {"--model", "a", "--model", "b"}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.status, 2) << args[0];
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_NE(o.err.find("tivok-derizur"), std::string::npos) << o.err;
  }
}

}  // namespace
