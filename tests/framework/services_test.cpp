/*
 * Checks the platform services against the real system, with a small shell script standing in for
 * the program that opens links. The Opener tests write that script into a temporary folder, pass
 * its path to fw::Opener and compare the log it writes with the link handed over. They read the
 * log as soon as open_url returns, so the handler must have finished by then. The autostart entry
 * goes below a temporary config folder, while the Notifier test changes the environment of the
 * whole process.
 */
#include "fw/services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fw/app.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Trailing newlines are cut so that the output compares equal to a plain value. A command that
// cannot be started gives an empty string.
std::string command_output(const char* cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd, "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Create it inside a running test only: the path uses the current test's name, and there is no
// current test elsewhere.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("tivok-services-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  Folder() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
};

TEST(OsInfo, DescribesThisMachine) {
  auto info = fw::read_os_info();
  EXPECT_EQ(info.platform, "linux");
  EXPECT_EQ(info.version, command_output("uname -r"));
  EXPECT_EQ(info.arch, command_output("uname -m"));
}

TEST(Opener, HandsOverOnlyAllowedLinksAsOneArgumentWithoutAShell) {
  Folder dir;
  fs::path log = dir.path / "args.log";
  fs::path prog = dir.path / "fake-open";
  // Each argument gets its own bracketed line, so a link split in two would show as two lines. The
  // script exits with 1 when its first argument contains "fail".
  std::ofstream(prog) << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> '" << log.string() << "'; done\n"
                      << "case \"$1\" in *fail*) exit 1;; esac\n";
  ::chmod(prog.c_str(), 0755);
  fw::Opener opener(prog.string());

  ASSERT_TRUE(opener.open_url("https://example.org/a b?x=1;touch " + (dir.path / "pwned").string()).ok());
  // The script appends to the log, so this exact comparison holds only after the first call.
  EXPECT_EQ(read_file(log), "[https://example.org/a b?x=1;touch " + (dir.path / "pwned").string() + "]\n");
  EXPECT_FALSE(fs::exists(dir.path / "pwned")) << "no shell ran the link";
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "ftp://host/x", "/bin/sh", ""})
    EXPECT_FALSE(opener.open_url(refused).ok()) << refused;
  EXPECT_TRUE(opener.open_url("mailto:someone@example.org").ok());
  EXPECT_FALSE(opener.open_url("https://fail.example").ok()) << "a failing handler is reported";
  EXPECT_TRUE(opener.open_path(dir.path).ok());
  EXPECT_FALSE(opener.open_path(dir.path / "missing").ok());
  EXPECT_FALSE(fw::Opener((dir.path / "no-such-program").string()).open_url("https://x.org").ok());
}

TEST(Opener, MailtoLinksReachTheHandlerWithoutAnAttachment) {
  Folder dir;
  fs::path log = dir.path / "args.log";
  fs::path prog = dir.path / "fake-open";
  // This script overwrites its log, so after each case the file holds the last link alone.
  std::ofstream(prog) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << log.string() << "'\n";
  ::chmod(prog.c_str(), 0755);
  fw::Opener opener(prog.string());
  // Pairs of the link given and the link the handler should get. Names are compared decoded and
  // without regard to case: %61 is "a" and %54 is "T", so At%54aCh reads as AtTaCh and is dropped.
  // "attachment" goes too, while "attached" stays.
  const std::pair<std::string, std::string> cases[] = {
      {"mailto:a@example.org?attach=/home/u/.ssh/id_ed25519", "mailto:a@example.org"},
      {"mailto:a@example.org?subject=Hi&ATTACH=~/.ssh/id_ed25519&body=x", "mailto:a@example.org?subject=Hi&body=x"},
      {"mailto:a@example.org?%61ttach=/etc/shadow&cc=b@example.org", "mailto:a@example.org?cc=b@example.org"},
      {"mailto:a@example.org?body=1&At%54aCh=file:///etc/passwd", "mailto:a@example.org?body=1"},
      {"mailto:a@example.org?attach%3D/etc/passwd", "mailto:a@example.org"},
      {"mailto:a@example.org?attachment=/etc/passwd&attach=/etc/hosts", "mailto:a@example.org"},
      // Only the parameter name counts: a body that mentions it stays.
      {"mailto:a@example.org?subject=attach=me&body=see%20attach", "mailto:a@example.org?subject=attach=me&body=see%20attach"},
      {"mailto:a@example.org?attached=1", "mailto:a@example.org?attached=1"},
  };
  for (const auto& [link, handed] : cases) {
    ASSERT_TRUE(opener.open_url(link).ok()) << link;
    EXPECT_EQ(read_file(log), handed + "\n") << link;
  }
  // Other schemes keep their query as it is.
  ASSERT_TRUE(opener.open_url("https://example.org/?attach=x").ok());
  EXPECT_EQ(read_file(log), "https://example.org/?attach=x\n");
}

TEST(Autostart, WritesAndRemovesTheEntry) {
  Folder dir;
  fw::Autostart a(dir.path / "config", "app.test", "Test App", "/opt/my apps/$weird\"name");
  EXPECT_FALSE(a.is_enabled());
  // Neither the config folder nor autostart exists yet, so enabling has to create both.
  ASSERT_TRUE(a.enable().ok());
  EXPECT_TRUE(a.is_enabled());
  EXPECT_EQ(a.entry_path(), dir.path / "config" / "autostart" / "app.test.desktop");
  std::string entry = read_file(a.entry_path());
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\nName=Test App\n"), std::string::npos);
  // The quotes keep the path with its space as one argument; inside them the dollar sign and the
  // quote each carry a backslash.
  EXPECT_NE(entry.find("Exec=\"/opt/my apps/\\$weird\\\"name\"\n"), std::string::npos) << entry;
  ASSERT_TRUE(a.disable().ok());
  EXPECT_FALSE(a.is_enabled());
  EXPECT_TRUE(a.disable().ok()) << "disabling twice is fine";
}

TEST(Notifier, ReportsAFailureWhenNoNotificationServiceAnswers) {
  // No session bus and no display: the notification cannot be shown, and that must not read as shown.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  ::unsetenv("DISPLAY");
  fw::Notifier n("Tivok Derizur Test");
  auto r = n.show("Title", "Body");
  EXPECT_FALSE(r.ok());
}

TEST(ProcessControl, ExitEndsTheLoopWithTheCode) {
  fw::App app;
  fw::ProcessControl process(app);
  // The exit is requested before the loop runs; without it nothing here would end run().
  app.run_on_main_thread([&] { process.exit(3); });
  EXPECT_EQ(app.main_loop().run(), 3);
}

}  // namespace
