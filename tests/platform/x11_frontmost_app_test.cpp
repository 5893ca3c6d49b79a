// The focused application on a real desktop: Xvfb with openbox, an xterm and the GTK paste target
// as two programs with windows; each in turn is activated and read back with its class and pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/frontmost_app.h"
#include "startup/desktop_session.h"

namespace {

using startup_test::eventually;

class X11Frontmost : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(desktop.start()) << "Xvfb with openbox did not start"; }
  void TearDown() override {
    for (pid_t p : children) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    for (int fd : inputs) close(fd);
    desktop.stop();
  }

  // A program whose standard input stays open (the GTK target quits at its end).
  pid_t spawn(const std::vector<std::string>& argv) {
    int in[2];
    if (pipe(in) != 0) return -1;
    const pid_t p = fork();
    if (p == 0) {
      dup2(in[0], 0);
      close(in[1]);
      setenv("DISPLAY", desktop.display.c_str(), 1);
      setenv("GDK_BACKEND", "x11", 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    inputs.push_back(in[1]);
    children.push_back(p);
    return p;
  }
  // The window of the process `pid`, once it is mapped.
  std::string window_of(pid_t pid) {
    std::string id;
    eventually([&] {
      id = desktop.sh("xdotool search --onlyvisible --pid " + std::to_string(pid)).second;
      return !id.empty();
    });
    return id.substr(0, id.find('\n'));
  }
  bool activate(const std::string& id) {
    desktop.sh("xdotool windowactivate --sync " + id);
    return eventually([&] { return desktop.sh("xdotool getactivewindow").second == id; });
  }

  startup_test::Desktop desktop;
  std::vector<pid_t> children;
  std::vector<int> inputs;
};

TEST_F(X11Frontmost, ReadsTheClassAndProcessOfEachActiveWindow) {
  const pid_t term = spawn({"xterm", "-class", "TivokFrontTerm", "-e", "sleep", "600"});
  const pid_t gtk = spawn({TIVOK_PASTE_TARGET_EXE});
  const std::string term_win = window_of(term);
  const std::string gtk_win = window_of(gtk);
  ASSERT_FALSE(term_win.empty());
  ASSERT_FALSE(gtk_win.empty());
  auto source = platform::make_x11_frontmost_app(desktop.display.c_str());

  struct Case {
    std::string window;
    std::string bundle_id;
    std::string name;
    pid_t pid;
  };
  // GTK names its class after the program, with a capital first letter.
  const std::vector<Case> cases = {{term_win, "TivokFrontTerm", "xterm", term},
                                   {gtk_win, "Paste_target", "paste_target", gtk},
                                   {term_win, "TivokFrontTerm", "xterm", term}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle_id);
    ASSERT_TRUE(activate(c.window));
    auto front = source->frontmost();
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->bundle_id, c.bundle_id);
    EXPECT_EQ(front->pid, c.pid);
    EXPECT_EQ(front->name, c.name);
  }
}

TEST_F(X11Frontmost, NothingWhenNoWindowIsActive) {
  auto source = platform::make_x11_frontmost_app(desktop.display.c_str());
  EXPECT_FALSE(source->frontmost().has_value());
  // A display that cannot be opened gives nothing too.
  EXPECT_FALSE(platform::make_x11_frontmost_app(":9999")->frontmost().has_value());
}

}  // namespace
