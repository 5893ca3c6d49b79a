// Pasting into a real X client: the GTK paste target on a private Xvfb display, the X11 clipboard
// and XTest engine of the application, and xclip as a second clipboard client.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "clipboard.h"
#include "fw/app.h"
#include "fw/clipboard.h"
#include "fw/kv_store.h"
#include "input/key_chords.h"
#include "input/key_synth_handle.h"
#include "input/selection_capture.h"
#include "paste_tx/provider.h"
#include "paste_tx/reliable_paste.h"
#include "platform/credentials.h"
#include "platform/key_events.h"
#include "settings/store.h"
#include "x_session.h"

namespace tivok::testing {
namespace {

namespace fs = std::filesystem;

class X11Paste : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.start()) << "Xvfb did not start";
    setenv("DISPLAY", x.display.c_str(), 1);
    dir = fs::temp_directory_path() / ("tivok-x11-paste-" + std::to_string(getpid()));
    fs::create_directories(dir);
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    auto board = platform::make_x11_pasteboard(x.display.c_str());
    ASSERT_TRUE(board.ok()) << board.error();
    app.manage(std::make_shared<fw::Clipboard>(board.value()));
    ASSERT_TRUE(
        initialize_key_synthesis(app, [&] { return platform::make_x11_key_synth(x.display.c_str(), release_wait); }).ok());
    set([](AppSettings& s) {
      s.paste_delay_ms = 30;
      s.paste_delay_after_ms = 200;
      s.reliable_paste = false;
      s.auto_submit = false;
      s.append_trailing_space = false;
      s.clipboard_handling = ClipboardHandling::DontModify;
    });
    loop = std::thread([this] { app.main_loop().run(); });
    ASSERT_TRUE(target.start(TIVOK_PASTE_TARGET_EXE, x.display));
    ASSERT_TRUE(target.wait_line("focused"));
  }
  void TearDown() override {
    app.main_loop().quit(0);
    loop.join();
    fw::KvStore::flush_all();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void set(const std::function<void(AppSettings&)>& change) { ASSERT_TRUE(settings_backend(&app).update(change).ok()); }
  fw::Result<void> paste(const std::string& text) {
    std::packaged_task<fw::Result<void>()> task([&] { return paste_text(text, app); });
    auto fut = task.get_future();
    app.run_on_main_thread([&] { task(); });
    return fut.get();
  }
  std::string xclip(const std::string& args) {
    return sh("DISPLAY=" + x.display + " xclip -selection clipboard " + args).second;
  }
  // Puts `file` on the clipboard with xclip as the owner, and waits until xclip serves it (its
  // background copy takes the clipboard after the command returns).
  void xclip_in(const fs::path& file, const std::string& type = "UTF8_STRING") {
    sh("DISPLAY=" + x.display + " xclip -selection clipboard -t " + type + " -i " + file.string() + " >/dev/null 2>&1");
    const std::string want = sh("sha256sum < " + file.string()).second;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sh("DISPLAY=" + x.display + " xclip -selection clipboard -t " + type + " -o | sha256sum").second != want) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "xclip did not take the clipboard";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void xclip_text(const std::string& text) {
    std::ofstream(dir / "clip.txt", std::ios::binary) << text;
    xclip_in(dir / "clip.txt");
  }
  void clear_target() {
    target.send("clear");
    ASSERT_TRUE(target.wait_line("cleared"));
  }

  std::string xdotool(const std::string& args) { return "DISPLAY=" + x.display + " xdotool " + args; }

  // How long typing waits for keys the user holds; the tests that hold keys let go of them sooner.
  std::chrono::milliseconds release_wait = std::chrono::seconds(60);
  Xvfb x;
  fs::path dir;
  fw::App app;
  std::thread loop;
  PasteTarget target;
};

TEST_F(X11Paste, ClassicPasteLandsInTheEntryAndTheClipboardComesBack) {
  xclip_text("before the paste");
  ASSERT_EQ(xclip("-o"), "before the paste");
  for (PasteMethod m : {PasteMethod::CtrlV, PasteMethod::ShiftInsert}) {
    set([m](AppSettings& s) { s.paste_method = m; });
    const std::string text = std::string("Grüße → ✓ ") + paste_method_display_name(m);
    ASSERT_TRUE(paste(text).ok());
    EXPECT_TRUE(target.wait_text(text)) << text;
    EXPECT_EQ(xclip("-o"), "before the paste");
    clear_target();
  }
}

TEST_F(X11Paste, ReliablePasteRestoresAnImageByteForByte) {
  // Any bytes under image/png will do; 300 kB makes xclip send them incrementally.
  std::string png = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 300000; ++i) png.push_back(static_cast<char>(i * 7));
  std::ofstream(dir / "a.png", std::ios::binary) << png;
  xclip_in(dir / "a.png", "image/png");
  const std::string before = sh("DISPLAY=" + x.display + " xclip -selection clipboard -t image/png -o | sha256sum").second;
  ASSERT_EQ(before, sh("sha256sum < " + (dir / "a.png").string()).second);
  set([](AppSettings& s) {
    s.reliable_paste = true;
    s.auto_submit = true;
  });
  ASSERT_TRUE(paste("reliable text").ok());
  EXPECT_TRUE(target.wait_text("reliable text"));
  EXPECT_TRUE(target.wait_line("activate"));  // the submit key follows the read
  // The completion runs once the reads went quiet.
  while (pending_paste()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::packaged_task<int()> drain([] { return 0; });
  auto f = drain.get_future();
  app.run_on_main_thread([&] { drain(); });
  f.get();
  EXPECT_EQ(sh("DISPLAY=" + x.display + " xclip -selection clipboard -t image/png -o | sha256sum").second, before);
}

TEST_F(X11Paste, ThePublishedItemServesItsTargetsOnlyWhenAsked) {
  auto& board = app.try_state<fw::Clipboard>()->board();
  auto log = std::make_shared<PasteReadLog>();
  log->created_at = PasteClock::now();
  log->chord_sent_at = log->created_at;
  ASSERT_TRUE(publish_paste_item(board, "lazy text", std::string("<i>lazy</i>"), log).ok());
  const std::string targets = xclip("-o -t TARGETS");
  for (const char* t : {"UTF8_STRING", "text/html", "org.nspasteboard.TransientType", "org.nspasteboard.ConcealedType",
                        "org.nspasteboard.AutoGeneratedType"})
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  {
    std::lock_guard lock(log->mu);
    EXPECT_TRUE(log->read_times.empty());  // TARGETS is not a read
  }
  EXPECT_EQ(xclip("-o -t text/html"), "<i>lazy</i>");
  EXPECT_EQ(xclip("-o"), "lazy text");
  EXPECT_EQ(xclip("-o -t org.nspasteboard.ConcealedType"), "");
  {
    std::lock_guard lock(log->mu);
    EXPECT_EQ(log->read_times.size(), 2u);
    EXPECT_FALSE(log->owner_changed);
  }
  xclip_text("other");
  // Losing the clipboard reaches the log through the pasteboard's thread.
  for (;;) {
    {
      std::lock_guard lock(log->mu);
      if (log->owner_changed) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(xclip("-o"), "other");
}

TEST_F(X11Paste, DirectTypingTypesCharactersThatAreNotOnTheKeyboard) {
  set([](AppSettings& s) { s.paste_method = PasteMethod::Direct; });
  const std::string text = "Zürich ✓ 東京 ~ A_b!";
  ASSERT_TRUE(paste(text).ok());
  EXPECT_TRUE(target.wait_text(text)) << "the target holds: " << target.last_text;
}

// A client reads a key's symbol when it handles the event, which can be long after the typing
// returned: here the target is stopped while the text is typed and goes on only afterwards.
TEST_F(X11Paste, DirectTypingReachesAClientThatReadsItsEventsLate) {
  set([](AppSettings& s) { s.paste_method = PasteMethod::Direct; });
  const std::string text = "Łódź ✓ 東京 ½";
  ASSERT_EQ(kill(target.pid(), SIGSTOP), 0);
  const auto typed = paste(text);
  ASSERT_EQ(kill(target.pid(), SIGCONT), 0);
  ASSERT_TRUE(typed.ok()) << typed.error();
  EXPECT_TRUE(target.wait_text(text)) << "the target holds: " << target.last_text;
}

// The paste-last shortcut fires on its press: while its letter is down, our own grab of the chord
// takes every key event, and the held Control and Alt would turn the letters into shortcuts.
TEST_F(X11Paste, TypingWaitsUntilTheShortcutThatStartedItIsLetGo) {
  set([](AppSettings& s) { s.paste_method = PasteMethod::Direct; });
  auto tap = platform::keys::make_x11_key_event_source()->open([](const platform::keys::RawEvent&) {}, [] {});
  ASSERT_TRUE(tap.ok()) << tap.error();
  ASSERT_TRUE((*tap)->grab({0x6c /* l */, 4 | 8 /* Control, Mod1 */}).ok());
  ASSERT_EQ(sh(xdotool("keydown ctrl+alt+l")).first, 0);
  auto pasted = std::async(std::launch::async, [&] { return paste("after the chord"); });
  // In the order xdotool's "key" lets go of a chord: the letter last.
  ASSERT_EQ(sh(xdotool("keyup ctrl keyup alt keyup l")).first, 0);
  ASSERT_TRUE(pasted.get().ok());
  EXPECT_TRUE(target.wait_text("after the chord"));
}

class X11PasteHeldModifier : public X11Paste {
 protected:
  X11PasteHeldModifier() { release_wait = std::chrono::milliseconds(0); }
};

// A modifier still down when the wait ends is let go for the text and pressed again after it.
TEST_F(X11PasteHeldModifier, IsReleasedWhileTheTextIsTypedAndPressedAgain) {
  set([](AppSettings& s) { s.paste_method = PasteMethod::Direct; });
  ASSERT_EQ(sh(xdotool("keydown ctrl")).first, 0);
  ASSERT_TRUE(paste("plain words").ok());
  EXPECT_TRUE(target.wait_text("plain words"));
  {
    auto engine = lock_key_synth(app);
    ASSERT_TRUE(engine.ok());
    EXPECT_EQ((*engine)->modifiers_down().value(), true);
  }
  ASSERT_EQ(sh(xdotool("keyup ctrl")).first, 0);
}

TEST_F(X11Paste, UnderDvorakThePasteKeyMovesAndThePasteStillLands) {
  auto engine = platform::make_x11_key_synth(x.display.c_str());
  ASSERT_TRUE(engine.ok());
  const uint16_t us = (*engine)->keycode_for_character('v').value();
  ASSERT_EQ(sh("setxkbmap -display " + x.display + " us -variant dvorak").first, 0);
  const uint16_t dvorak = (*engine)->keycode_for_character('v').value();
  EXPECT_EQ(us, 55);
  EXPECT_EQ(dvorak, 60);
  xclip_text("kept");
  ASSERT_TRUE(paste("dvorak paste").ok());
  EXPECT_TRUE(target.wait_text("dvorak paste"));
  EXPECT_EQ(xclip("-o"), "kept");
}

TEST_F(X11Paste, SelectionCaptureReadsTheSelectedTextAndRestoresTheClipboard) {
  xclip_text("user clipboard");
  target.send("select some selected words");
  ASSERT_TRUE(target.wait_line("selected"));
  std::packaged_task<std::optional<std::string>()> task([&] {
    std::optional<std::string> got;
    capture_selected_text(app, [&](std::optional<std::string> v) { got = std::move(v); });
    return got;
  });
  auto fut = task.get_future();
  app.run_on_main_thread([&] { task(); });
  EXPECT_EQ(fut.get(), std::optional<std::string>("some selected words"));
  EXPECT_EQ(xclip("-o"), "user clipboard");
}

}  // namespace
}  // namespace tivok::testing

namespace tivok::testing {
namespace {

// The key events as xev, a separate X client with the focus, reports them: "press Control_L", ...
std::vector<std::string> xev_events(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line, kind;
  while (std::getline(in, line)) {
    if (line.rfind("KeyPress event", 0) == 0) kind = "press";
    else if (line.rfind("KeyRelease event", 0) == 0) kind = "release";
    auto k = line.find("(keysym 0x");
    if (!kind.empty() && k != std::string::npos) {
      auto comma = line.find(", ", k);
      out.push_back(kind + " " + line.substr(comma + 2, line.find(')', comma) - comma - 2));
      kind.clear();
    }
  }
  return out;
}

TEST(X11KeyEvents, EverySequenceReachesAFocusedClientExactly) {
  Xvfb x;
  ASSERT_TRUE(x.start());
  ASSERT_FALSE(x.display.empty());
  const std::string log = (fs::temp_directory_path() / ("tivok-xev-" + std::to_string(getpid()) + ".log")).string();
  const std::string env = "DISPLAY=" + x.display + " ";
  sh(env + "xev -event keyboard -name tivok-xev > " + log + " 2>&1 & echo $! > " + log + ".pid");
  // The bounds below only stop a broken run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string id;
  while ((id = sh(env + "xdotool search --name tivok-xev").second).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "xev did not open its window";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(sh(env + "xdotool windowfocus --sync " + id).first, 0);

  auto engine = platform::make_x11_key_synth(x.display.c_str());
  ASSERT_TRUE(engine.ok());
  platform::KeySynth& e = **engine;
  ASSERT_TRUE(send_paste_shortcut(e).ok());
  ASSERT_TRUE(send_shift_insert(e).ok());
  ASSERT_TRUE(send_ctrl_shift_v(e).ok());
  ASSERT_TRUE(send_submit_key(e, AutoSubmitKey::Enter).ok());
  ASSERT_TRUE(send_submit_key(e, AutoSubmitKey::CtrlEnter).ok());
  ASSERT_TRUE(send_submit_key(e, AutoSubmitKey::CmdEnter).ok());
  const std::vector<std::string> expected = {
      "press Control_L", "press v", "release v", "release Control_L",                                   // ctrl_v
      "press Shift_L", "press Insert", "release Insert", "release Shift_L",                              // shift_insert
      "press Control_L", "press Shift_L", "press V", "release V", "release Shift_L", "release Control_L",  // ctrl_shift_v
      "press Return", "release Return",                                                                 // enter
      "press Control_L", "press Return", "release Return", "release Control_L",                          // ctrl_enter
      "press Super_L", "press Return", "release Return", "release Super_L"};                            // cmd_enter
  std::vector<std::string> got;
  for (;;) {
    std::ifstream in(log);
    got = xev_events(std::string(std::istreambuf_iterator<char>(in), {}));
    if (got.size() >= expected.size() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(got, expected);
  sh("kill $(cat " + log + ".pid)");
  fs::remove(log);
  fs::remove(log + ".pid");
}

}  // namespace
}  // namespace tivok::testing
