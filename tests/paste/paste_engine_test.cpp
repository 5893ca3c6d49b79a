// The paste engine over the fake clipboard and engine: every method, the classic clipboard paste
// with its snapshot and restore, the typing fallback and the external script.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "clipboard.h"
#include "clipboard_script.h"
#include "input/paste_route.h"
#include "paste_tx/reliable_paste.h"
#include "paste_fixture.h"

namespace tivok::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Calls paste_text on the main loop and checks the fake clipboard, the key events and the typed
// text afterwards. A test's on_event hook plays the target application: it reads the clipboard
// while the chord is being sent, and that read is what lets the paste count as landed. Tests
// without such a read exercise the typing fallback. The script tests use real files and processes
// instead and wait for a completion callback.
constexpr auto P = KeyDirection::Press;
constexpr auto R = KeyDirection::Release;
constexpr auto C = KeyDirection::Click;

class PasteEngine : public PasteFixture {
 protected:
  // Blocks until paste_text has returned on the main loop, so the checks after it see the finished
  // events and the restored clipboard.
  fw::Result<void> paste(const std::string& text) {
    return on_main([&] { return paste_text(text, app); });
  }
  // What the target application would paste when the V or Insert key goes down.
  void record_paste_reads(platform::FakeKeySynth& engine) {
    // The read also serves as the target's request for the text. Without it the chord would count
    // as not landed and the text would be typed.
    engine.on_event = [this](const Event& e) {
      // Modifier and Return events are skipped, so one chord adds one entry.
      if ((e.key.name == Name::Raw || e.key.name == Name::Insert) && e.direction == C)
        pasted.push_back(board->client_read("UTF8_STRING").value_or("<none>"));
    };
  }
  // Grows over all pastes of a test; a test that loops over cases clears it itself.
  std::vector<std::string> pasted;
};

TEST_F(PasteEngine, ClassicPastePutsTheTextUnderTheChordAndRestoresEveryTarget) {
  auto& engine = install_engine();
  record_paste_reads(engine);
  // Three targets, so a restore that brought back just the plain text would fail the comparison
  // below.
  const platform::ClipContent before = {{"UTF8_STRING", "UTF8_STRING", 8, "previous"},
                                        {"text/uri-list", "text/uri-list", 8, "file:///tmp/a.txt\r\n"},
                                        {"text/html", "text/html", 8, "<b>previous</b>"}};
  ASSERT_TRUE(board->write_items(before).ok());
  set_settings([](AppSettings& s) { s.auto_submit = true; });

  ASSERT_TRUE(paste("dictated").ok());
  // The target saw the new text during the chord, although the clipboard holds the old content
  // again by now.
  EXPECT_EQ(pasted, std::vector<std::string>{"dictated"});
  EXPECT_EQ(board->content(), before);
  // Return goes down after the modifier is released; otherwise the target would receive a modified
  // Return.
  EXPECT_EQ(engine.events, (std::vector<Event>{ev(Name::Command, P), raw(9, C), ev(Name::Command, R),
                                               ev(Name::Return, P), ev(Name::Return, R)}));
}

TEST_F(PasteEngine, ChordMethodsAndTheTrailingSpace) {
  auto& engine = install_engine();
  record_paste_reads(engine);
  set_settings([](AppSettings& s) {
    s.paste_method = PasteMethod::ShiftInsert;
    s.append_trailing_space = true;
  });
  ASSERT_TRUE(paste("one").ok());
  // Index 1 is the click between Shift's press and release. The events are not cleared, so this
  // position belongs to the first paste.
  EXPECT_EQ(engine.events[1], ev(Name::Insert, C));
  // Changes the method alone; the trailing space stays on, hence "two " below.
  set_settings([](AppSettings& s) { s.paste_method = PasteMethod::CtrlShiftV; });
  ASSERT_TRUE(paste("two").ok());
  EXPECT_EQ(pasted, (std::vector<std::string>{"one ", "two "}));
  // Nothing was typed, so both texts arrived through the clipboard and not through the fallback.
  EXPECT_TRUE(engine.typed.empty());
}

TEST_F(PasteEngine, AnEmptyPreviousTextIsRestoredAsAnEmptyClipboard) {
  record_paste_reads(install_engine());
  ASSERT_TRUE(board->write_text("").ok());
  ASSERT_TRUE(paste("dictated").ok());
  // The empty text is not written back as a target with no bytes: no target is left at all.
  EXPECT_TRUE(board->content().empty());
}

TEST_F(PasteEngine, AnImageIsRestoredNoSoonerThan500msAfterTheChord) {
  auto& engine = install_engine();
  std::chrono::steady_clock::time_point chord;
  // The V click is the single raw event of the chord, so it sets the start of the measurement. The
  // read keeps the paste from falling back to typing.
  engine.on_event = [&](const Event& e) {
    if (e.key.name != Name::Raw) return;
    chord = std::chrono::steady_clock::now();
    board->client_read("UTF8_STRING");
  };
  const platform::ClipContent image = {{"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n....", 12)}};
  ASSERT_TRUE(board->write_items(image).ok());
  // Well below 500 ms, so the wait measured below comes from the minimum for images and not from
  // this setting.
  set_settings([](AppSettings& s) { s.paste_delay_after_ms = 100; });
  ASSERT_TRUE(paste("dictated").ok());
  // paste() returns after the restore, so the time since the chord includes the whole wait before
  // it.
  EXPECT_GE(std::chrono::steady_clock::now() - chord, 500ms);
  EXPECT_EQ(board->content(), image);
}

TEST_F(PasteEngine, NoneCopiesWithoutPastingOrSubmitting) {
  auto& engine = install_engine();
  set_settings([](AppSettings& s) {
    s.paste_method = PasteMethod::None;
    s.auto_submit = true;
    s.clipboard_handling = ClipboardHandling::CopyToClipboard;
  });
  ASSERT_TRUE(paste("kept").ok());
  // Auto submit is on, yet no Return is sent, because nothing was pasted that it could submit.
  EXPECT_TRUE(engine.events.empty());
  EXPECT_EQ(board->read_text().value(), "kept");
}

TEST_F(PasteEngine, DirectTypesAndAFailureStopsEverythingElse) {
  auto& engine = install_engine();
  set_settings([](AppSettings& s) {
    s.paste_method = PasteMethod::Direct;
    s.auto_submit = true;
    s.clipboard_handling = ClipboardHandling::CopyToClipboard;
  });
  ASSERT_TRUE(board->write_text("untouched").ok());
  ASSERT_TRUE(paste("naïve → ok").ok());
  EXPECT_EQ(engine.typed, std::vector<std::string>{"naïve → ok"});
  engine.fail_text = true;
  engine.fail_message = "denied";
  // Drops the events of the successful paste, so the empty list checked below speaks for the
  // failing one alone.
  engine.events.clear();
  // Sets a known text again, since the successful paste ran with copying to the clipboard turned
  // on.
  ASSERT_TRUE(board->write_text("untouched").ok());
  EXPECT_EQ(paste("x").error(), "Failed to send text directly: denied");
  // A failed typing skips the submit key, and the next check shows that it skips the copy to the
  // clipboard too.
  EXPECT_TRUE(engine.events.empty());
  EXPECT_EQ(board->read_text().value(), "untouched");
}

TEST_F(PasteEngine, TypingTakesOverWhenTheChordFails) {
  auto& engine = install_engine();
  // The modifier press succeeds and the click fails, so the chord breaks off halfway. Its message
  // appears inside the log line checked below.
  engine.fail_on = raw(9, C);
  engine.fail_message = "blocked";
  LogCapture log;
  ASSERT_TRUE(board->write_text("previous").ok());
  ASSERT_TRUE(paste("dictated").ok());
  EXPECT_EQ(engine.typed, std::vector<std::string>{"dictated"});
  // The snapshot is restored even though the chord failed, because typing delivered the text.
  EXPECT_EQ(board->read_text().value(), "previous");
  EXPECT_TRUE(log.contains("Clipboard paste failed (Failed to click V key: blocked); typing the text instead"));
}

TEST_F(PasteEngine, WithoutKeySynthesisBothFailuresAreReportedAndTheTextStaysOnTheClipboard) {
  // No engine is installed here, so the chord and the typing fail for the same reason and the
  // error names it twice.
  ASSERT_TRUE(board->write_text("previous").ok());
  auto r = paste("dictated");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::string(kKeySynthMissing) + "; typing fallback failed: " + kKeySynthMissing);
  // With both ways failed the old content is not restored: the clipboard is the one place where
  // the user can still get the text.
  EXPECT_EQ(board->read_text().value(), "dictated");
}

TEST_F(PasteEngine, AClipboardThatCannotBeWrittenFallsBackToTyping) {
  auto& engine = install_engine();
  board->fail_writes = true;
  ASSERT_TRUE(paste("dictated").ok());
  EXPECT_EQ(engine.typed, std::vector<std::string>{"dictated"});
  // No chord is sent after a failed write, since it would paste whatever the clipboard held
  // before.
  EXPECT_TRUE(engine.events.empty());
}

TEST(PasteRoute, TerminalsGetTheChordTheyPasteWith) {
  struct Case {
    std::optional<std::string_view> window_class;
    PasteMethod chosen;
    PasteRoute route;
  };
  // The second value of a route follows the window and not the chord: XTerm gives ShiftInsert with
  // true, while Gedit with ShiftInsert chosen gives false. "xterm-like" keeps CtrlV, so a name
  // that merely starts like a known terminal does not match. Without a window class the chosen
  // method stands.
  const Case cases[] = {
      {"XTerm", PasteMethod::CtrlV, {PasteMethod::ShiftInsert, true}},
      {"URxvt", PasteMethod::CtrlShiftV, {PasteMethod::ShiftInsert, true}},
      {"Lxterminal", PasteMethod::CtrlV, {PasteMethod::CtrlShiftV, false}},
      {"Gnome-terminal", PasteMethod::ShiftInsert, {PasteMethod::CtrlShiftV, false}},
      {"kitty", PasteMethod::CtrlV, {PasteMethod::CtrlShiftV, false}},
      {"firefox", PasteMethod::CtrlV, {PasteMethod::CtrlV, false}},
      {"Gedit", PasteMethod::ShiftInsert, {PasteMethod::ShiftInsert, false}},
      {"xterm-like", PasteMethod::CtrlV, {PasteMethod::CtrlV, false}},
      {std::nullopt, PasteMethod::CtrlShiftV, {PasteMethod::CtrlShiftV, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paste_route_for(c.chosen, c.window_class), c.route) << c.window_class.value_or("(none)");
}

// The chord follows the focused window; xterm reads PRIMARY, so the text is offered there too and
// both selections come back afterwards.
TEST_F(PasteEngine, TheFocusedTerminalGetsItsChordAndItsSelection) {
  auto& engine = install_engine();
  // What the clipboard held at the click, kept apart from `pasted` because an xterm takes its text
  // from the other selection.
  std::vector<std::string> clipboard_at_chord;
  // Captured by reference and switched for each case, so one hook serves both kinds of window.
  bool read_primary = false;
  engine.on_event = [&](const Event& e) {
    if (e.direction != C) return;
    clipboard_at_chord.push_back(board->client_read("UTF8_STRING").value_or("<none>"));
    if (read_primary) pasted.push_back(primary->client_read("UTF8_STRING").value_or("<none>"));
    else pasted.push_back(clipboard_at_chord.back());
  };
  // The two selections hold different texts, so a restore that swapped them would be noticed.
  ASSERT_TRUE(board->write_text("clipboard before").ok());
  ASSERT_TRUE(primary->write_text("selection before").ok());
  struct Case {
    const char* window_class;
    PasteMethod chosen;
    std::vector<Event> events;
    bool primary;
  };
  const std::vector<Event> ctrl_v = {ev(Name::Command, P), raw(9, C), ev(Name::Command, R)};
  const std::vector<Event> ctrl_shift_v = {ev(Name::Command, P), ev(Name::Shift, P), raw(9, C), ev(Name::Shift, R),
                                           ev(Name::Command, R)};
  const std::vector<Event> shift_insert = {ev(Name::Shift, P), ev(Name::Insert, C), ev(Name::Shift, R)};
  const Case cases[] = {{"XTerm", PasteMethod::CtrlV, shift_insert, true},
                        {"Xfce4-terminal", PasteMethod::CtrlV, ctrl_shift_v, false},
                        {"Mousepad", PasteMethod::CtrlV, ctrl_v, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_class);
    // Must be set before the paste, which picks the chord from the window in front.
    frontmost->set(platform::FrontmostApp{c.window_class, "program", 4242});
    read_primary = c.primary;
    // The engine and both records outlive a case; without clearing, the exact comparisons would
    // include the events and reads of earlier windows.
    engine.events.clear();
    pasted.clear();
    clipboard_at_chord.clear();
    set_settings([&](AppSettings& s) { s.paste_method = c.chosen; });
    ASSERT_TRUE(paste("dictated").ok());
    EXPECT_EQ(engine.events, c.events);
    EXPECT_EQ(pasted, std::vector<std::string>{"dictated"});
    // The clipboard carries the text as well, even where the window reads PRIMARY.
    EXPECT_EQ(clipboard_at_chord, std::vector<std::string>{"dictated"});
    EXPECT_TRUE(engine.typed.empty());
    EXPECT_EQ(board->read_text().value(), "clipboard before");
    EXPECT_EQ(primary->read_text().value(), "selection before");
  }
}

// No request for the text reached the clipboard after the chord: the paste did not land, the
// clipboard comes back and the text is typed; when typing fails too, the paste fails.
TEST_F(PasteEngine, APasteTheTargetNeverReadsIsTypedInsteadOrFails) {
  // No hook is installed, so the chord is sent but no client asks for the text.
  auto& engine = install_engine();
  ASSERT_TRUE(board->write_text("previous").ok());
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(paste("dictated").ok());
  // The paste has to give a slow target this long to ask before it may decide that the text did
  // not land.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kPasteReadSettle);
  EXPECT_EQ(engine.typed, std::vector<std::string>{"dictated"});
  EXPECT_EQ(board->read_text().value(), "previous");
  EXPECT_TRUE(log.contains(
      "Clipboard paste failed (the focused application did not read the pasted text); typing the text instead"));

  // The chord still succeeds and goes unread; now the typing fails too, so the error joins both
  // reasons.
  engine.fail_text = true;
  engine.fail_message = "denied";
  auto r = paste("again");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "the focused application did not read the pasted text; typing fallback failed: Failed to send text "
            "directly: denied");
  // Unlike the first paste, this one leaves its text on the clipboard, since neither way delivered
  // it.
  EXPECT_EQ(board->read_text().value(), "again");
}

// A clipboard manager that takes the clipboard hands the text on itself: whether the target read
// it cannot be told, and the paste stands.
TEST_F(PasteEngine, AClipboardTakenAfterTheChordCountsAsPasted) {
  auto& engine = install_engine();
  engine.on_event = [this](const Event& e) {
    // Replaces the clipboard's content at the V click without any read of the dictated text.
    if (e.key.name == Name::Raw) board->external_write("held by the manager");
  };
  LogCapture log;
  ASSERT_TRUE(paste("dictated").ok());
  // Typing here could enter the text twice if the target had received it from the new owner.
  EXPECT_TRUE(engine.typed.empty());
  EXPECT_FALSE(log.contains("typing the text instead"));
}

// Adds what real scripts need: executable files in the test folder, a wait for the asynchronous
// outcome and a check that processes have ended.
class ExternalScript : public PasteEngine {
 protected:
  // Owner for a script that must belong to neither root nor the user running the tests.
  static constexpr uid_t kNobody = 65534;
  // The process id a script wrote into `name` below the test folder.
  pid_t child_pid(const std::string& name) {
    // Stays 0 when the script left no number, which ended() rejects, so a child that did not start
    // cannot pass as one that ended.
    pid_t pid = 0;
    std::ifstream(dir / name) >> pid;
    return pid;
  }
  // Waits for the process to end (not running, or a zombie nobody reaped); false after a minute.
  static bool ended(pid_t pid) {
    if (pid <= 0) return false;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limit) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      // A process that is gone has no stat file; the stream then yields an empty string, the
      // search finds no parenthesis, and that counts as ended.
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      // The process name stands in parentheses and may contain one itself, so the last one is
      // searched. In "12 (sleep) Z 1" the three characters from there are ") Z", a zombie.
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string script(const std::string& name, const std::string& body) {
    auto path = dir / name;
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is started.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  // Pastes through the script and waits for its outcome on the main loop.
  fw::Result<void> paste_and_wait(const std::string& text) {
    // Shared because a promise cannot be copied while a std::function needs a copyable callable,
    // and because the callback may outlive this call.
    auto done = std::make_shared<std::promise<fw::Result<void>>>();
    auto fut = done->get_future();
    auto started = on_main([&] { return paste_text(text, app, [done](fw::Result<void> r) { done->set_value(r); }); });
    // A paste that did not start returns its error here; waiting for the callback could then block
    // forever.
    if (!started) return started;
    // Waits on the test's thread, which leaves the main loop free while the script runs.
    return fut.get();
  }
};

TEST_F(ExternalScript, GetsExactlyOneArgumentAndNoStandardStreams) {
  install_engine();
  const std::string out = (dir / "args").string();
  // Writes the argument count and the first argument to one file, and to a second one how many of
  // descriptors 0 to 2 point to /dev/null. $$ is the shell's own process id, so the pipe set up
  // for ls does not affect the count.
  const std::string path = script("paste.sh", "{ echo \"$#\"; printf '%s' \"$1\"; } > '" + out +
                                                  "'; ls -l /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | grep -c /dev/null >> '" +
                                                  out + ".fds'");
  set_settings([&](AppSettings& s) {
    s.paste_method = PasteMethod::ExternalScript;
    s.external_script_path = path;
    s.append_trailing_space = true;
    s.clipboard_handling = ClipboardHandling::CopyToClipboard;
  });
  // A quote, a variable, a semicolon and backticks: passed through a shell command line, these
  // would be expanded or split.
  ASSERT_TRUE(paste_and_wait("it's $HOME; `x`").ok());
  std::ifstream in(out);
  std::string count, arg;
  std::getline(in, count);
  // The NUL delimiter does not occur in the file, so this takes everything left, including any
  // line break.
  std::getline(in, arg, '\0');
  EXPECT_EQ(count, "1");
  EXPECT_EQ(arg, "it's $HOME; `x` ");
  std::string fds;
  std::ifstream(out + ".fds") >> fds;
  EXPECT_EQ(fds, "3");
  // The clipboard gets the same text as the script, with the trailing space.
  EXPECT_EQ(board->read_text().value(), "it's $HOME; `x` ");
}

TEST_F(ExternalScript, FailuresAreReported) {
  install_engine();
  struct Case {
    std::string path;
    std::string error;
  };
  const std::string exit3 = script("exit3.sh", "exit 3");
  // A process ended by a signal has no exit code, hence the None in the message.
  const std::string killed = script("killed.sh", "kill -9 $$");
  // The shell records its background child and then becomes the second sleep through exec, so the
  // script itself hangs and has a child to be stopped with it. Both sleeps last far longer than
  // the limit set below.
  const std::string hangs = script("hangs.sh", "sleep 600 & echo $! > '" + (dir / "hangs.child").string() + "'; exec sleep 600");
  const std::vector<Case> cases = {
      {"", "External script path is not configured"},
      {(dir / "missing").string(), "Failed to execute external script '" + (dir / "missing").string() +
                                       "': No such file or directory"},
      {exit3, "External script '" + exit3 + "' failed with exit code Some(3)"},
      {killed, "External script '" + killed + "' failed with exit code None"},
  };
  auto run = [&](const Case& c) {
    set_settings([&](AppSettings& s) {
      s.paste_method = PasteMethod::ExternalScript;
      s.external_script_path = c.path;
    });
    auto r = paste_and_wait("text");
    // Leaves just this lambda on failure, so the remaining cases still run.
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error);
  };
  for (const auto& c : cases) run(c);
  // A script that hangs is stopped at the time limit.
  set_external_script_time_limit(1500ms);
  run({hangs, "External script '" + hangs + "' did not finish within 1500 ms and was stopped"});
  // The limit is set outside the application object and would otherwise carry over into later
  // tests.
  set_external_script_time_limit(kExternalScriptTimeLimit);
  // The stop reaches what the script started as well.
  EXPECT_TRUE(ended(child_pid("hangs.child")));
}

// A script whose background child goes on after the script ended: the paste succeeds at once,
// and the child is ended at the time limit.
TEST_F(ExternalScript, WhatTheScriptLeavesRunningEndsAtTheTimeLimit) {
  install_engine();
  // The shell ends right after starting the sleep, so the script succeeds while its child is still
  // running.
  const std::string path = script("daemon.sh", "sleep 600 & echo $! > '" + (dir / "daemon.child").string() + "'");
  set_settings([&](AppSettings& s) {
    s.paste_method = PasteMethod::ExternalScript;
    s.external_script_path = path;
  });
  set_external_script_time_limit(1500ms);
  const auto r = paste_and_wait("text");
  // Reset before the assertion, which would leave the test early on failure and keep the short
  // limit for later tests.
  set_external_script_time_limit(kExternalScriptTimeLimit);
  ASSERT_TRUE(r.ok()) << r.error();
  // ended() gives up after 60 s and the child sleeps for 600, so the child cannot pass by
  // finishing on its own.
  EXPECT_TRUE(ended(child_pid("daemon.child")));
}

// Only the user's own program runs: an absolute path to a regular file owned by the user or root
// that nobody else may change.
TEST_F(ExternalScript, OnlyTheUsersOwnScriptRuns) {
  install_engine();
  const fs::path ran = dir / "ran";
  // Each run adds one line, so the line count of this file tells how many scripts really ran.
  const std::string body = "echo x >> '" + ran.string() + "'";
  const std::string own = script("own.sh", body);
  const std::string group_writable = script("group.sh", body);
  ::chmod(group_writable.c_str(), 0775);
  const std::string world_writable = script("world.sh", body);
  ::chmod(world_writable.c_str(), 0757);
  // Another user's script in a shared sticky folder, writable by anyone.
  fs::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 01777);
  const std::string foreign = (dir / "shared" / "paste.sh").string();
  // Writable by everyone as well, yet the expected error names the owner: ownership is checked
  // before the write bits.
  std::ofstream(foreign) << "#!/bin/sh\n" << body << "\n";
  ::chmod(foreign.c_str(), 0777);
  // Changing the owner needs privileges. Where that fails, the cases that depend on another owner
  // are skipped.
  const bool foreign_owner = ::getuid() != kNobody && ::chown(foreign.c_str(), kNobody, kNobody) == 0;
  const std::string foreign_link = (dir / "via-link.sh").string();
  // The link belongs to the user and its target does not; the expected error shows that the target
  // is judged.
  fs::create_symlink(foreign, foreign_link);
  const std::string own_link = (dir / "own-link.sh").string();
  // The counterpart: a link to an acceptable script is allowed to run.
  fs::create_symlink(own, own_link);
  fs::create_directories(dir / "folder.sh");

  struct Case {
    std::string path, error;  // empty error: runs
    bool needs_foreign_owner = false;
  };
  const std::vector<Case> cases = {
      {"own.sh", "External script 'own.sh' is not an absolute path"},
      {"./own.sh", "External script './own.sh' is not an absolute path"},
      {group_writable, "External script '" + group_writable + "' is writable by group or others"},
      {world_writable, "External script '" + world_writable + "' is writable by group or others"},
      {foreign, "External script '" + foreign + "' is not owned by you or root", true},
      {foreign_link, "External script '" + foreign_link + "' is not owned by you or root", true},
      {(dir / "folder.sh").string(), "External script '" + (dir / "folder.sh").string() + "' is not a regular file"},
      {own_link, ""},
      {own, ""},
  };
  // A relative name would be looked up from the working directory, where the script lies.
  const fs::path cwd = fs::current_path();
  // With the script in the working directory, "own.sh" would be found, so its refusal comes from
  // the relative path and not from a missing file.
  fs::current_path(dir);
  size_t runs = 0;
  for (const auto& c : cases) {
    if (c.needs_foreign_owner && !foreign_owner) {
      std::cout << "skipped (" << c.path << "): no other user to own the script\n";
      continue;
    }
    set_settings([&](AppSettings& s) {
      s.paste_method = PasteMethod::ExternalScript;
      s.external_script_path = c.path;
    });
    const auto r = paste_and_wait("text");
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.path << ": " << r.error();
      ++runs;
    } else if (r.ok()) {
      ADD_FAILURE() << c.path << " ran";
      // A script that ran against expectation is counted too, so the line counts of later cases
      // stay right and one mistake is not reported again for each of them.
      ++runs;
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // Reopened after each case. Before the first run the file does not exist, which reads as empty
    // and matches 0 runs.
    std::ifstream in(ran);
    std::stringstream read;
    read << in.rdbuf();
    const std::string lines = read.str();
    // The count is cumulative: the refused scripts leave it at 0, own_link raises it to 1 and own
    // to 2.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), static_cast<long>(runs)) << c.path;
  }
  // The working directory belongs to the whole process, and TearDown deletes the test folder.
  fs::current_path(cwd);
}

}  // namespace
}  // namespace tivok::testing
