// Pasting into a native Wayland client: the GTK paste target (GDK_BACKEND=wayland) on a headless
// sway, the application's data-control clipboard and virtual keyboard, and wl-clipboard as a
// second clipboard client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <wayland-client.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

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
#include "platform/frontmost_app.h"
#include "platform/session.h"
#include "settings/store.h"
#include "support/sway.h"
#include "wlr-data-control-unstable-v1-client.h"
#include "x_session.h"

namespace tivok::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class WaylandPaste : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sway.start()) << "sway did not start: " << sway.log();
    sway.enter();
    dir = sway.runtime_dir / "test";
    fs::create_directories(dir);
    app.manage(std::make_shared<SettingsBackend>(fw::KvStore::open(dir / "settings_store.json").value(),
                                                 platform::make_memory_credential_store()));
    ASSERT_TRUE(platform::wayland_session());
    auto board = platform::make_session_pasteboard();
    ASSERT_TRUE(board.ok()) << board.error();
    app.manage(std::make_shared<fw::Clipboard>(board.value()));
    // The virtual keyboard comes first: the seat has no keyboard before it, and a window gets the
    // keyboard focus only from a seat that has one.
    auto r = initialize_key_synthesis(app, [] { return platform::make_session_key_synth(); });
    ASSERT_TRUE(r.ok()) << r.error();
    set([](AppSettings& s) {
      s.paste_delay_ms = 30;
      s.paste_delay_after_ms = 200;
      s.reliable_paste = false;
      s.auto_submit = false;
      s.append_trailing_space = false;
      s.clipboard_handling = ClipboardHandling::DontModify;
    });
    loop = std::thread([this] { app.main_loop().run(); });
    std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_RUNTIME_DIR", sway.runtime_dir.string()}, {"WAYLAND_DISPLAY", sway.display}, {"GDK_BACKEND", "wayland"}};
    if (report_keys) env.emplace_back("TIVOK_TARGET_KEYS", "1");
    ASSERT_TRUE(target.start(TIVOK_PASTE_TARGET_EXE, env));
    ASSERT_TRUE(target.wait_line("focused")) << sway.log();
  }
  void TearDown() override {
    app.main_loop().quit(0);
    loop.join();
    fw::KvStore::flush_all();
    unsetenv("WAYLAND_DISPLAY");
  }
  void set(const std::function<void(AppSettings&)>& change) { ASSERT_TRUE(settings_backend(&app).update(change).ok()); }
  fw::Result<void> paste(const std::string& text) {
    std::packaged_task<fw::Result<void>()> task([&] { return paste_text(text, app); });
    auto fut = task.get_future();
    app.run_on_main_thread([&] { task(); });
    return fut.get();
  }
  // wl-paste's output for these arguments.
  std::string wl_paste(const std::string& args) { return sh(sway.env() + "wl-paste -n " + args).second; }
  std::string wl_paste_sha(const std::string& type) {
    return sh(sway.env() + "wl-paste -n -t '" + type + "' | sha256sum").second;
  }
  // Puts `text` on the clipboard with wl-copy as the owner, and waits until wl-copy serves it (it
  // forks a server that takes the clipboard after the command returns).
  void wl_copy(const std::string& text) {
    std::ofstream(dir / "clip.txt", std::ios::binary) << text;
    sh(sway.env() + "wl-copy < " + (dir / "clip.txt").string() + " >/dev/null 2>&1");
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (wl_paste("") != text) {
      ASSERT_LT(Clock::now(), deadline) << "wl-copy did not take the clipboard";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void clear_target() {
    target.send("clear");
    ASSERT_TRUE(target.wait_line("cleared"));
  }
  // Waits until the reliable paste's completion has run on the main thread.
  void drain_reliable_paste() {
    while (pending_paste()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::packaged_task<int()> drain([] { return 0; });
    auto f = drain.get_future();
    app.run_on_main_thread([&] { drain(); });
    f.get();
  }

  bool report_keys = false;
  tivok::test::SwaySession sway;
  fs::path dir;
  fw::App app;
  std::thread loop;
  PasteTarget target;
};

TEST_F(WaylandPaste, ClassicPasteLandsInTheEntryAndTheClipboardComesBack) {
  wl_copy("before the paste");
  for (PasteMethod m : {PasteMethod::CtrlV, PasteMethod::ShiftInsert}) {
    set([m](AppSettings& s) { s.paste_method = m; });
    const std::string text = std::string("Grüße → ✓ ") + paste_method_display_name(m);
    auto r = paste(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(target.wait_text(text)) << text;
    EXPECT_EQ(wl_paste(""), "before the paste");
    clear_target();
  }
}

// Another application's clipboard of several types (one of them large) is read whole before the
// paste and offered again afterwards, every type byte for byte.
TEST_F(WaylandPaste, ReliablePasteKeepsEveryTargetOfTheClipboard) {
  std::string png = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 300000; ++i) png.push_back(static_cast<char>(i * 7));
  auto other = platform::make_wayland_pasteboard();  // a client of its own: another application
  ASSERT_TRUE(other.ok()) << other.error();
  const platform::ClipContent content = {{"image/png", "image/png", 8, png},
                                         {"text/html", "text/html", 8, "<b>bold</b>"},
                                         {"application/x-tivok-test", "application/x-tivok-test", 8, "own bytes"}};
  ASSERT_TRUE((*other)->write_items(content).ok());
  const std::string types_before = wl_paste("-l");
  std::map<std::string, std::string> before;
  for (const auto& item : content) before[item.target] = wl_paste_sha(item.target);
  std::ofstream(dir / "a.png", std::ios::binary) << png;
  ASSERT_EQ(before["image/png"], sh("sha256sum < " + (dir / "a.png").string()).second);
  set([](AppSettings& s) {
    s.reliable_paste = true;
    s.auto_submit = true;
  });
  auto r = paste("reliable text");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(target.wait_text("reliable text"));
  EXPECT_TRUE(target.wait_line("activate"));  // the submit key follows the read
  drain_reliable_paste();
  EXPECT_EQ(wl_paste("-l"), types_before);
  for (const auto& item : content) EXPECT_EQ(wl_paste_sha(item.target), before[item.target]) << item.target;
  EXPECT_EQ(wl_paste("-t application/x-tivok-test"), "own bytes");
}

TEST_F(WaylandPaste, ThePublishedItemServesItsTargetsOnlyWhenAsked) {
  auto& board = app.try_state<fw::Clipboard>()->board();
  auto log = std::make_shared<PasteReadLog>();
  log->created_at = PasteClock::now();
  log->chord_sent_at = log->created_at;
  ASSERT_TRUE(publish_paste_item(board, "lazy text", std::string("<i>lazy</i>"), log).ok());
  const std::string targets = wl_paste("-l");
  for (const char* t : {"text/plain;charset=utf-8", "UTF8_STRING", "text/html", "org.nspasteboard.TransientType",
                        "org.nspasteboard.ConcealedType", "org.nspasteboard.AutoGeneratedType"})
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  {
    std::lock_guard lock(log->mu);
    EXPECT_TRUE(log->read_times.empty());  // listing the types is not a read
  }
  EXPECT_EQ(wl_paste("-t text/html"), "<i>lazy</i>");
  EXPECT_EQ(wl_paste("-t 'text/plain;charset=utf-8'"), "lazy text");
  EXPECT_EQ(wl_paste("-t org.nspasteboard.ConcealedType"), "");
  {
    std::lock_guard lock(log->mu);
    EXPECT_EQ(log->read_times.size(), 2u);
    EXPECT_FALSE(log->owner_changed);
  }
  wl_copy("other");
  // Losing the clipboard reaches the log through the pasteboard's thread.
  for (;;) {
    {
      std::lock_guard lock(log->mu);
      if (log->owner_changed) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(wl_paste(""), "other");
}

TEST_F(WaylandPaste, DirectTypingTypesAnyText) {
  set([](AppSettings& s) { s.paste_method = PasteMethod::Direct; });
  for (const std::string text : {"Zürich ✓ 東京", "Straße ~ A_b! 42 é"}) {
    auto r = paste(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(target.wait_text(text)) << "the target holds: " << target.last_text;
    clear_target();
  }
}

// More different characters than one keymap has keys for: the text is typed in parts, each with a
// keymap of its own.
TEST_F(WaylandPaste, DirectTypingOfManyDifferentCharacters) {
  set([](AppSettings& s) { s.paste_method = PasteMethod::Direct; });
  std::string text;
  for (char32_t c = 0x4e00; c < 0x4e00 + 400; ++c) {
    text.push_back(static_cast<char>(0xe0 | (c >> 12)));
    text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  auto r = paste(text);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(target.wait_text(text)) << "the target holds " << target.last_text.size() << " bytes";
}

TEST_F(WaylandPaste, TheFrontmostApplicationIsTheFocusedWindow) {
  auto front = platform::make_session_frontmost_app()->frontmost();
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->bundle_id, "paste_target");  // GTK's application id: the program's name
  EXPECT_EQ(front->name, "paste_target");
  target.send("quit");
  ASSERT_TRUE(target.wait_closed());
  // The compositor learns of the closed window on its own time (the bound only stops a broken run).
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (platform::make_session_frontmost_app()->frontmost().has_value()) {
    ASSERT_LT(Clock::now(), deadline) << "the closed window stays in front";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(WaylandPaste, SelectionCaptureReadsTheSelectedTextAndRestoresTheClipboard) {
  wl_copy("user clipboard");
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
  EXPECT_EQ(wl_paste(""), "user clipboard");
}

class WaylandKeys : public WaylandPaste {
 protected:
  WaylandKeys() { report_keys = true; }
};

// Every chord reaches the focused window with the modifiers down that it names.
TEST_F(WaylandKeys, EverySequenceReachesTheFocusedWindowExactly) {
  {
    auto engine = lock_key_synth(app);
    ASSERT_TRUE(engine.ok());
    platform::KeySynth& e = **engine;
    ASSERT_TRUE(send_paste_shortcut(e).ok());
    ASSERT_TRUE(send_shift_insert(e).ok());
    ASSERT_TRUE(send_ctrl_shift_v(e).ok());
    ASSERT_TRUE(send_submit_key(e, AutoSubmitKey::Enter).ok());
    ASSERT_TRUE(send_submit_key(e, AutoSubmitKey::CtrlEnter).ok());
    ASSERT_TRUE(send_submit_key(e, AutoSubmitKey::CmdEnter).ok());
    EXPECT_FALSE(e.modifiers_down().value());
  }
  const std::vector<std::string> expected = {
      "press Control_L", "press v +ctrl", "release v +ctrl", "release Control_L +ctrl",              // ctrl_v
      "press Shift_L", "press Insert +shift", "release Insert +shift", "release Shift_L +shift",     // shift_insert
      "press Control_L", "press Shift_L +ctrl", "press V +ctrl +shift", "release V +ctrl +shift",    // ctrl_shift_v
      "release Shift_L +ctrl +shift", "release Control_L +ctrl",                                     //
      "press Return", "release Return",                                                             // enter
      "press Control_L", "press Return +ctrl", "release Return +ctrl", "release Control_L +ctrl",    // ctrl_enter
      "press Super_L", "press Return +super", "release Return +super", "release Super_L +super"};   // cmd_enter
  std::vector<std::string> got;
  while (got.size() < expected.size()) {
    auto line = target.next_line();
    ASSERT_TRUE(line) << "the target ended after " << got.size() << " key events";
    if (line->rfind("press ", 0) == 0 || line->rfind("release ", 0) == 0) got.push_back(*line);
  }
  EXPECT_EQ(got, expected);
}

// The primary selection and the clipboard are two selections, each read and written through
// data-control, and emptied for every client.
TEST(WaylandSelections, PrimaryAndClipboardAreKeptApart) {
  tivok::test::SwaySession sway;
  ASSERT_TRUE(sway.start()) << sway.log();
  sway.enter();
  auto clipboard = platform::make_wayland_pasteboard(nullptr, platform::Selection::Clipboard);
  auto primary = platform::make_wayland_pasteboard(nullptr, platform::Selection::Primary);
  ASSERT_TRUE(clipboard.ok()) << clipboard.error();
  ASSERT_TRUE(primary.ok()) << primary.error();
  ASSERT_TRUE((*clipboard)->write_text("in the clipboard").ok());
  ASSERT_TRUE((*primary)->write_text("in the primary").ok());
  EXPECT_EQ(sh(sway.env() + "wl-paste -n").second, "in the clipboard");
  EXPECT_EQ(sh(sway.env() + "wl-paste -n --primary").second, "in the primary");
  // Another client's primary selection, read back through ours.
  sh(sway.env() + "printf 'selected elsewhere' | wl-copy --primary >/dev/null 2>&1");
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while ((*primary)->read_text().value_or("") != "selected elsewhere") {
    ASSERT_LT(Clock::now(), deadline) << "wl-copy did not take the primary selection";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ((*clipboard)->read_text().value_or(""), "in the clipboard");
  ASSERT_TRUE((*clipboard)->clear().ok());
  EXPECT_FALSE((*clipboard)->read_targets().ok());
  EXPECT_NE(sh(sway.env() + "wl-paste -n 2>&1").second, "in the clipboard");
  unsetenv("WAYLAND_DISPLAY");
}

// Polls `ready` until it holds; the bound only stops a broken run.
bool until(const std::function<bool()>& ready) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A data-control client of the test's own that asks for the clipboard's text and takes the bytes
// out of the pipe only when the test says so: a target that is slow to read what it pasted.
class SlowReader {
 public:
  bool connect() {
    dpy_ = wl_display_connect(nullptr);
    if (!dpy_) return false;
    static const wl_registry_listener registry = {
        [](void* self, wl_registry* reg, uint32_t name, const char* iface, uint32_t) {
          auto* r = static_cast<SlowReader*>(self);
          if (std::strcmp(iface, zwlr_data_control_manager_v1_interface.name) == 0)
            r->manager_ = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(reg, name, &zwlr_data_control_manager_v1_interface, 1));
          else if (std::strcmp(iface, wl_seat_interface.name) == 0 && !r->seat_)
            r->seat_ = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(wl_display_get_registry(dpy_), &registry, this);
    wl_display_roundtrip(dpy_);
    if (!manager_ || !seat_) return false;
    auto* device = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
    static const zwlr_data_control_device_v1_listener listener = {
        [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {},
        [](void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
          static_cast<SlowReader*>(self)->offer_ = offer;
        },
        [](void*, zwlr_data_control_device_v1*) {},
        [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}};
    zwlr_data_control_device_v1_add_listener(device, &listener, this);
    wl_display_roundtrip(dpy_);
    return offer_ != nullptr;
  }
  ~SlowReader() {
    if (dpy_) wl_display_disconnect(dpy_);
  }
  // Asks for the text of the clipboard; the read end of the pipe it comes through.
  int ask() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    zwlr_data_control_offer_v1_receive(offer_, "text/plain;charset=utf-8", fds[1]);
    wl_display_flush(dpy_);
    close(fds[1]);
    return fds[0];
  }
  static int waiting(int fd) {
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
  }
  // Everything up to the end of the transfer.
  static std::string take(int fd) {
    std::string out;
    char buf[256];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
  }

 private:
  wl_display* dpy_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_offer_v1* offer_ = nullptr;
};

// A read of the pasted text counts once the target has taken the bytes out of the pipe, not when
// they were written into it (a restore in between would change the clipboard under a toolkit that
// is still reading, and cost it the paste); a reader that goes away without them is no read.
TEST(WaylandPasteboardReads, ATextReadCountsOnceTheReaderHasTheBytes) {
  tivok::test::SwaySession sway;
  ASSERT_TRUE(sway.start()) << sway.log();
  sway.enter();
  auto board = platform::make_wayland_pasteboard();
  ASSERT_TRUE(board.ok()) << board.error();
  const std::string text = "read in its own time";
  ASSERT_TRUE((*board)->write_text(text).ok());
  SlowReader reader;
  ASSERT_TRUE(reader.connect());
  const int64_t before = (*board)->text_reads();

  const int fd = reader.ask();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(until([&] { return SlowReader::waiting(fd) == static_cast<int>(text.size()); }));
  EXPECT_EQ((*board)->text_reads(), before) << "counted while the bytes still wait in the pipe";
  EXPECT_FALSE((*board)->last_text_read().has_value());
  EXPECT_EQ(SlowReader::take(fd), text) << "the transfer ends once the reader took everything";
  ASSERT_TRUE(until([&] { return (*board)->text_reads() == before + 1; }));
  ASSERT_TRUE((*board)->last_text_read().has_value());

  const int gone = reader.ask();
  ASSERT_TRUE(until([&] { return SlowReader::waiting(gone) > 0; }));
  close(gone);
  const int third = reader.ask();
  EXPECT_EQ(SlowReader::take(third), text);
  ASSERT_TRUE(until([&] { return (*board)->text_reads() >= before + 2; }));
  EXPECT_EQ((*board)->text_reads(), before + 2) << "the reader that went away read nothing";
  unsetenv("WAYLAND_DISPLAY");
}

// The session's factories pick Wayland when WAYLAND_DISPLAY names a compositor, X11 otherwise.
TEST(WaylandSession, TheFactoriesFollowTheSession) {
  tivok::test::SwaySession sway;
  ASSERT_TRUE(sway.start()) << sway.log();
  tivok::test::XvfbServer x;
  ASSERT_TRUE(x.start());
  setenv("DISPLAY", x.display.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", sway.runtime_dir.c_str(), 1);
  const struct {
    bool wayland;
    std::string text;
    std::string reader;
  } cases[] = {
      {true, "to the compositor", sway.env() + "wl-paste -n"},
      {false, "to the X server", "DISPLAY=" + x.display + " xclip -selection clipboard -o"},
  };
  for (const auto& c : cases) {
    if (c.wayland) setenv("WAYLAND_DISPLAY", sway.display.c_str(), 1);
    else unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(platform::wayland_session(), c.wayland);
    auto board = platform::make_session_pasteboard();
    ASSERT_TRUE(board.ok()) << board.error();
    ASSERT_TRUE((*board)->write_text(c.text).ok());
    EXPECT_EQ(sh(c.reader).second, c.text);
    EXPECT_TRUE(platform::make_session_key_synth().ok());
  }
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("DISPLAY");
}

}  // namespace
}  // namespace tivok::testing
