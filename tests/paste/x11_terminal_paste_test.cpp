// Pasting into the focused window of a real desktop (Xvfb with openbox): an xterm, a VTE terminal
// (lxterminal) and the GTK entry, through the application's X11 clipboard, primary selection,
// XTest engine and focused-window lookup. Each target reads back exactly what landed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <iomanip>
#include <sstream>

#include "clipboard.h"
#include "fw/app.h"
#include "fw/clipboard.h"
#include "fw/kv_store.h"
#include "input/key_synth_handle.h"
#include "paste_fixture.h"
#include "paste_tx/reliable_paste.h"
#include "platform/credentials.h"
#include "settings/store.h"
#include "startup/desktop_session.h"
#include "x_session.h"

namespace tivok::testing {
namespace {

namespace fs = std::filesystem;
using startup_test::eventually;
using startup_test::slurp;

// Every byte visible, for a failure message.
std::string shown(const std::string& s) {
  std::ostringstream o;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) o << c;
    else o << "\\x" << std::hex << std::setw(2) << std::setfill('0') << int(c) << std::dec;
  }
  return o.str();
}

class X11TerminalPaste : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.start()) << "Xvfb with openbox did not start";
    setenv("DISPLAY", desktop.display.c_str(), 1);
    dir = fs::temp_directory_path() / ("tivok-terminal-paste-" + std::to_string(getpid()));
    fs::create_directories(dir);
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    auto board = platform::make_x11_pasteboard(desktop.display.c_str());
    ASSERT_TRUE(board.ok()) << board.error();
    app.manage(std::make_shared<fw::Clipboard>(board.value()));
    ASSERT_TRUE(initialize_key_synthesis(app, [&] { return platform::make_x11_key_synth(desktop.display.c_str()); }).ok());
    set([](AppSettings& s) {
      s.paste_method = PasteMethod::CtrlV;
      s.paste_delay_ms = 30;
      s.paste_delay_after_ms = 60;
      s.auto_submit = false;
      s.append_trailing_space = false;
      s.clipboard_handling = ClipboardHandling::DontModify;
    });
    loop = std::thread([this] { app.main_loop().run(); });
  }
  void TearDown() override {
    // A transaction still settling finishes before the loop stops.
    if (auto tx = pending_paste()) on_main([&] {
        restore_clipboard_after_paste(tx, app, nullptr);
        return 0;
      });
    app.main_loop().quit(0);
    loop.join();
    for (pid_t p : children) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    fw::KvStore::flush_all();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void set(const std::function<void(AppSettings&)>& change) { ASSERT_TRUE(settings_backend(&app).update(change).ok()); }
  template <class F>
  auto on_main(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    app.run_on_main_thread([&task] { task(); });
    return fut.get();
  }
  fw::Result<void> paste(const std::string& text) {
    return on_main([&] { return paste_text(text, app); });
  }
  std::pair<int, std::string> x(const std::string& command) { return desktop.sh(command); }

  pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t p = fork();
    if (p == 0) {
      setenv("DISPLAY", desktop.display.c_str(), 1);
      setenv("GDK_BACKEND", "x11", 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    children.push_back(p);
    return p;
  }
  // Activates the window of `pid` once it is mapped, and waits for the window manager to say so.
  void focus(pid_t pid) {
    std::string id;
    ASSERT_TRUE(eventually([&] {
      id = x("xdotool search --onlyvisible --pid " + std::to_string(pid)).second;
      return !id.empty();
    }));
    id = id.substr(0, id.find('\n'));
    x("xdotool windowactivate --sync " + id);
    ASSERT_TRUE(eventually([&] { return x("xdotool getactivewindow").second == id; }));
  }
  // A terminal whose shell writes every byte it is given to `out` at once, control characters
  // and all.
  pid_t terminal(const std::string& program, const fs::path& out, const std::vector<std::string>& options = {}) {
    const std::string script = "stty raw -echo; exec cat > '" + out.string() + "'";
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), options.begin(), options.end());
    if (program == "lxterminal") argv.insert(argv.end(), {"--no-remote", "-e", "sh -c \"" + script + "\""});
    else argv.insert(argv.end(), {"-e", "sh", "-c", script});
    const pid_t p = spawn(argv);
    focus(p);
    // The shell is reading once the file exists.
    EXPECT_TRUE(eventually([&] { return fs::exists(out); }));
    return p;
  }
  // What `out` holds once it stopped growing towards `want`.
  std::string landed(const fs::path& out, const std::string& want) {
    eventually([&] { return slurp(out).size() >= want.size(); }, std::chrono::seconds(60));
    return slurp(out);
  }
  std::string clip(const std::string& selection) {
    return x("xclip -selection " + selection + " -o 2>/dev/null").second;
  }
  void own(const std::string& selection, const std::string& text) {
    std::ofstream(dir / "own.txt", std::ios::binary) << text;
    x("xclip -selection " + selection + " -i '" + (dir / "own.txt").string() + "' >/dev/null 2>&1");
    ASSERT_TRUE(eventually([&] { return clip(selection) == text; }));
  }

  startup_test::Desktop desktop;
  fs::path dir;
  fw::App app;
  std::thread loop;
  std::vector<pid_t> children;
};

// The default method (Ctrl+V) everywhere, classic and reliable: each terminal gets the chord it
// pastes with, exactly the text lands, and the clipboard and primary selection come back.
TEST_F(X11TerminalPaste, EachTerminalGetsExactlyTheText) {
  struct Case {
    const char* program;
    std::vector<std::string> options;
  };
  const Case cases[] = {{"xterm", {}}, {"lxterminal", {}}};
  int round = 0;
  for (const bool reliable : {false, true}) {
    set([&](AppSettings& s) { s.reliable_paste = reliable; });
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.program) + (reliable ? " reliable" : " classic"));
      const fs::path out = dir / ("out-" + std::to_string(++round));
      const pid_t term = terminal(c.program, out, c.options);
      own("clipboard", "clipboard before");
      own("primary", "selection before");
      LogCapture log;
      const std::string text = "echo Grüße ✓ \"$HOME\" " + std::to_string(round);
      ASSERT_TRUE(paste(text).ok());
      EXPECT_EQ(shown(landed(out, text)), shown(text));
      EXPECT_FALSE(log.contains("typing the text instead"));
      if (reliable) {
        ASSERT_TRUE(eventually([] { return pending_paste() == nullptr; }));
        on_main([] { return 0; });
      }
      EXPECT_EQ(clip("clipboard"), "clipboard before");
      EXPECT_EQ(clip("primary"), "selection before");
      kill(term, SIGTERM);
    }
  }
}

// The GTK entry keeps the chosen chord and reads the clipboard.
TEST_F(X11TerminalPaste, TheGtkEntryPastesWithTheChosenChord) {
  PasteTarget target;
  ASSERT_TRUE(target.start(TIVOK_PASTE_TARGET_EXE, desktop.display));
  ASSERT_TRUE(target.wait_line("focused"));
  for (const bool reliable : {false, true}) {
    set([&](AppSettings& s) { s.reliable_paste = reliable; });
    LogCapture log;
    const std::string text = std::string("in the entry ✓ ") + (reliable ? "reliable" : "classic");
    ASSERT_TRUE(paste(text).ok());
    EXPECT_TRUE(target.wait_text(text));
    EXPECT_TRUE(log.contains("paste chord sent (CtrlV)") || !reliable);
    EXPECT_FALSE(log.contains("typing the text instead"));
    target.send("clear");
    ASSERT_TRUE(target.wait_line("cleared"));
  }
}

// A terminal this program does not know by its class gets Ctrl+V, which it takes as a control
// character and does not paste: nothing reads the clipboard, so the text is typed after it.
TEST_F(X11TerminalPaste, AWindowThatDoesNotPasteGetsTheTextTyped) {
  for (const bool reliable : {false, true}) {
    SCOPED_TRACE(reliable ? "reliable" : "classic");
    set([&](AppSettings& s) { s.reliable_paste = reliable; });
    const fs::path out = dir / (std::string("unknown-") + (reliable ? "reliable" : "classic"));
    const pid_t term = terminal("xterm", out, {"-class", "TivokUnknownTerm"});
    LogCapture log;
    ASSERT_TRUE(paste("typed instead").ok());
    EXPECT_EQ(shown(landed(out, "\x16typed instead")), shown("\x16typed instead"));
    EXPECT_TRUE(log.contains(
        "Clipboard paste failed (the focused application did not read the pasted text); typing the text instead"));
    kill(term, SIGTERM);
  }
}

}  // namespace
}  // namespace tivok::testing
