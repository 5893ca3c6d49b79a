// The paste engine over the fake clipboard and engine: every method, the classic clipboard paste
// with its snapshot and restore, the typing fallback and the external script.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "clipboard.h"
#include "clipboard_script.h"
#include "paste_fixture.h"

namespace tivok::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto P = KeyDirection::Press;
constexpr auto R = KeyDirection::Release;
constexpr auto C = KeyDirection::Click;

class PasteEngine : public PasteFixture {
 protected:
  fw::Result<void> paste(const std::string& text) {
    return on_main([&] { return paste_text(text, app); });
  }
  // What the target application would paste when the V key goes down.
  void record_paste_reads(platform::FakeKeySynth& engine) {
    engine.on_event = [this](const Event& e) {
      if (e.key.name == Name::Raw && e.direction == C) pasted.push_back(board->client_read("UTF8_STRING").value_or("<none>"));
    };
  }
  std::vector<std::string> pasted;
};

TEST_F(PasteEngine, ClassicPastePutsTheTextUnderTheChordAndRestoresEveryTarget) {
  auto& engine = install_engine();
  record_paste_reads(engine);
  const platform::ClipContent before = {{"UTF8_STRING", "UTF8_STRING", 8, "previous"},
                                        {"text/uri-list", "text/uri-list", 8, "file:///tmp/a.txt\r\n"},
                                        {"text/html", "text/html", 8, "<b>previous</b>"}};
  ASSERT_TRUE(board->write_items(before).ok());
  set_settings([](AppSettings& s) { s.auto_submit = true; });

  ASSERT_TRUE(paste("dictated").ok());
  EXPECT_EQ(pasted, std::vector<std::string>{"dictated"});
  EXPECT_EQ(board->content(), before);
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
  EXPECT_EQ(engine.events[1], ev(Name::Insert, C));
  set_settings([](AppSettings& s) { s.paste_method = PasteMethod::CtrlShiftV; });
  engine.on_event = [this](const Event& e) {
    if (e.key.name == Name::Raw) pasted.push_back(board->client_read("UTF8_STRING").value_or("<none>"));
  };
  ASSERT_TRUE(paste("two").ok());
  EXPECT_EQ(pasted, std::vector<std::string>{"two "});
}

TEST_F(PasteEngine, AnEmptyPreviousTextIsRestoredAsAnEmptyClipboard) {
  install_engine();
  ASSERT_TRUE(board->write_text("").ok());
  ASSERT_TRUE(paste("dictated").ok());
  EXPECT_TRUE(board->content().empty());
}

TEST_F(PasteEngine, AnImageIsRestoredNoSoonerThan500msAfterTheChord) {
  auto& engine = install_engine();
  std::chrono::steady_clock::time_point chord;
  engine.on_event = [&](const Event& e) {
    if (e.key.name == Name::Raw) chord = std::chrono::steady_clock::now();
  };
  const platform::ClipContent image = {{"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n....", 12)}};
  ASSERT_TRUE(board->write_items(image).ok());
  set_settings([](AppSettings& s) { s.paste_delay_after_ms = 100; });
  ASSERT_TRUE(paste("dictated").ok());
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
  engine.events.clear();
  ASSERT_TRUE(board->write_text("untouched").ok());
  EXPECT_EQ(paste("x").error(), "Failed to send text directly: denied");
  EXPECT_TRUE(engine.events.empty());
  EXPECT_EQ(board->read_text().value(), "untouched");
}

TEST_F(PasteEngine, TypingTakesOverWhenTheChordFails) {
  auto& engine = install_engine();
  engine.fail_on = raw(9, C);
  engine.fail_message = "blocked";
  LogCapture log;
  ASSERT_TRUE(board->write_text("previous").ok());
  ASSERT_TRUE(paste("dictated").ok());
  EXPECT_EQ(engine.typed, std::vector<std::string>{"dictated"});
  EXPECT_EQ(board->read_text().value(), "previous");
  EXPECT_TRUE(log.contains("Clipboard paste failed (Failed to click V key: blocked); typing the text instead"));
}

TEST_F(PasteEngine, WithoutKeySynthesisBothFailuresAreReportedAndTheTextStaysOnTheClipboard) {
  ASSERT_TRUE(board->write_text("previous").ok());
  auto r = paste("dictated");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::string(kKeySynthMissing) + "; typing fallback failed: " + kKeySynthMissing);
  EXPECT_EQ(board->read_text().value(), "dictated");
}

TEST_F(PasteEngine, AClipboardThatCannotBeWrittenFallsBackToTyping) {
  auto& engine = install_engine();
  board->fail_writes = true;
  ASSERT_TRUE(paste("dictated").ok());
  EXPECT_EQ(engine.typed, std::vector<std::string>{"dictated"});
  EXPECT_TRUE(engine.events.empty());
}

class ExternalScript : public PasteEngine {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  // Pastes through the script and waits for its outcome on the main loop.
  fw::Result<void> paste_and_wait(const std::string& text) {
    auto done = std::make_shared<std::promise<fw::Result<void>>>();
    auto fut = done->get_future();
    auto started = on_main([&] { return paste_text(text, app, [done](fw::Result<void> r) { done->set_value(r); }); });
    if (!started) return started;
    return fut.get();
  }
};

TEST_F(ExternalScript, GetsExactlyOneArgumentAndNoStandardStreams) {
  install_engine();
  const std::string out = (dir / "args").string();
  const std::string path = script("paste.sh", "{ echo \"$#\"; printf '%s' \"$1\"; } > '" + out +
                                                  "'; ls -l /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | grep -c /dev/null >> '" +
                                                  out + ".fds'");
  set_settings([&](AppSettings& s) {
    s.paste_method = PasteMethod::ExternalScript;
    s.external_script_path = path;
    s.append_trailing_space = true;
    s.clipboard_handling = ClipboardHandling::CopyToClipboard;
  });
  ASSERT_TRUE(paste_and_wait("it's $HOME; `x`").ok());
  std::ifstream in(out);
  std::string count, arg;
  std::getline(in, count);
  std::getline(in, arg, '\0');
  EXPECT_EQ(count, "1");
  EXPECT_EQ(arg, "it's $HOME; `x` ");
  std::string fds;
  std::ifstream(out + ".fds") >> fds;
  EXPECT_EQ(fds, "3");
  EXPECT_EQ(board->read_text().value(), "it's $HOME; `x` ");
}

TEST_F(ExternalScript, FailuresAreReported) {
  install_engine();
  struct Case {
    std::string path;
    std::string error;
  };
  const std::string exit3 = script("exit3.sh", "exit 3");
  const std::string killed = script("killed.sh", "kill -9 $$");
  const std::string hangs = script("hangs.sh", "exec sleep 600");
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
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error);
  };
  for (const auto& c : cases) run(c);
  // A script that hangs is stopped at the time limit.
  set_external_script_time_limit(1500ms);
  run({hangs, "External script '" + hangs + "' did not finish within 1500 ms and was stopped"});
  set_external_script_time_limit(kExternalScriptTimeLimit);
}

}  // namespace
}  // namespace tivok::testing
