/*
 * Checks that each log line reaches the right outputs: the console on standard error, the log file
 * and the interface callback. The fixture installs the logger into a folder of its own and keeps
 * what the callback receives in events_. FILE_LOG_LEVEL and WEBVIEW_LOGGING are process-wide
 * switches that take effect on later log calls without a new install, so tests flip them between
 * rounds of messages. Console tests must start capturing standard error before they install the
 * logger and end the capture before they compare.
 */
#include "logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Logging : public ::testing::Test {
 protected:
  // The folder name holds only the process id, so tests run in one process share it. Clearing it
  // here keeps lines of an earlier test out of the file that is searched, and resetting both
  // switches undoes whatever that test left in them.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tivok-logging-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    tivok::FILE_LOG_LEVEL = 4;
    tivok::WEBVIEW_LOGGING = false;
  }
  // The outputs go first: the installed callback captures this fixture and appends to events_, so
  // a line logged after the fixture is gone would write into a dead object.
  void TearDown() override {
    fw::log::clear_outputs();
    tivok::FILE_LOG_LEVEL = 4;
    tivok::WEBVIEW_LOGGING = false;
    fs::remove_all(dir_);
  }
  // Installs the logger headless (console on standard error) as with --debug, capturing what
  // reaches the interface.
  void install(const char* filter = nullptr) {
    tivok::LoggingOptions o{true, dir_ / "logs", filter, [this](const std::string& name, const json& payload) {
                              events_.push_back({{"name", name}, {"payload", payload}});
                            }, true};
    ASSERT_TRUE(tivok::setup_logging(o).ok());
  }
  // Sends one line at each of the five levels. The last letter tells them apart, so with the tag
  // "b" the texts are "b e", "b w", "b i", "b d" and "b t", and a search for one of them shows
  // whether that level got through in that round.
  void log_every_level(const char* tag) {
    fw::log::error("t", "{} e", tag);
    fw::log::warn("t", "{} w", tag);
    fw::log::info("t", "{} i", tag);
    fw::log::debug("t", "{} d", tag);
    fw::log::trace("t", "{} t", tag);
  }
  // A file that can't be opened reads as empty text, so a search expected to find nothing also
  // passes when no log exists. Tests therefore pair such searches with one that must succeed.
  std::string file() const {
    std::ifstream in(dir_ / "logs" / "tivok-derizur.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The search resumes one character after each hit, so overlapping matches count too.
  size_t count(const std::string& text, const std::string& what) const {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  fs::path dir_;
  std::vector<json> events_;
};

// The file level changes from round to round while the console stays at info. Level 4 lets debug
// into the file but not trace, level 1 lets in errors alone, and 9 acts like 5. The console takes
// three lines in each round whatever the file level is, hence 3 x 3 = 9.
TEST_F(Logging, ConsoleFollowsTheFilterAndTheFileFollowsItsLevel) {
  ::testing::internal::CaptureStderr();
  install();
  log_every_level("a");
  tivok::FILE_LOG_LEVEL = 1;
  log_every_level("b");
  tivok::FILE_LOG_LEVEL = 9;  // counts as trace
  log_every_level("c");
  std::string console = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(count(console, "[t][INFO] a i"), 1u);
  EXPECT_EQ(count(console, "[t][DEBUG]"), 0u);
  EXPECT_EQ(count(console, "[t]"), 9u);  // error, warn and info of each round

  std::string f = file();
  EXPECT_NE(f.find("][t][DEBUG] a d\n"), std::string::npos) << f;
  EXPECT_EQ(f.find("a t"), std::string::npos);
  EXPECT_NE(f.find("b e"), std::string::npos);
  EXPECT_EQ(f.find("b w"), std::string::npos);
  EXPECT_NE(f.find("][t][TRACE] c t\n"), std::string::npos);
}

TEST_F(Logging, TheInterfaceGetsLinesOnlyInDebugMode) {
  // The "off" filter silences the console only. The same install delivers an event further down,
  // so the interface does not depend on this filter.
  install("off");
  log_every_level("off");
  EXPECT_TRUE(events_.empty());

  tivok::WEBVIEW_LOGGING = true;
  // The file level limits the interface as well: of the five lines logged next, only the error
  // arrives.
  tivok::FILE_LOG_LEVEL = 1;
  log_every_level("on");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["name"], "log://log");
  EXPECT_EQ(events_[0]["payload"]["level"], 5);  // error, in the interface's numbering
  std::string message = events_[0]["payload"]["message"];
  EXPECT_TRUE(message.ends_with("][t][ERROR] on e")) << message;
}

TEST_F(Logging, TheStartAppliesTheStoredLevelAndDebugMode) {
  using tivok::LogLevel;
  struct Case {
    LogLevel stored;
    bool debug_mode;
    bool debug_flag;
    int file_level;
    bool webview;
  };
  // In the first row debug mode opens the interface output but leaves the stored error level at 1.
  // In the last row the flag alone does both: it raises the file level to 5 over the stored error
  // level and opens the interface output.
  const Case cases[] = {
      {LogLevel::Error, true, false, 1, true},   {LogLevel::Warn, false, false, 2, false},
      {LogLevel::Info, false, false, 3, false},  {LogLevel::Debug, false, false, 4, false},
      {LogLevel::Trace, false, false, 5, false}, {LogLevel::Error, false, true, 5, true},
  };
  for (const auto& c : cases) {
    tivok::apply_log_switches(c.stored, c.debug_mode, c.debug_flag);
    EXPECT_EQ(tivok::FILE_LOG_LEVEL.load(), c.file_level) << static_cast<int>(c.stored) << " " << c.debug_flag;
    EXPECT_EQ(tivok::WEBVIEW_LOGGING.load(), c.webview) << static_cast<int>(c.stored) << " " << c.debug_flag;
  }

  // Stored error level with debug mode: the file and the interface get errors only.
  install("off");
  // Applied after the install on purpose. SetUp left the file level at 4, which would let four of
  // the five lines through, so a single event proves that the stored level replaced it.
  tivok::apply_log_switches(LogLevel::Error, true, false);
  log_every_level("stored");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0]["payload"]["message"].get<std::string>().ends_with("[t][ERROR] stored e"));
  std::string f = file();
  EXPECT_NE(f.find("stored e"), std::string::npos);
  EXPECT_EQ(f.find("stored w"), std::string::npos);
}

TEST_F(Logging, AnInvalidFilterIsReportedOnceTheLoggerIsUp) {
  ::testing::internal::CaptureStderr();
  // The bad filter does not make the install fail. The warning is logged once the outputs exist,
  // which is why both the console and the file hold it exactly once, and the console then works at
  // info, so the debug line stays hidden.
  install("a/b/c");
  fw::log::debug("t", "hidden");
  std::string console = ::testing::internal::GetCapturedStderr();
  const std::string warning =
      "[kelvo_app_lib][WARN] Invalid TIVOK_LOG value 'a/b/c': error parsing logger filter: invalid logging spec "
      "'a/b/c' (too many '/'s). Falling back to info-level console logging";
  EXPECT_EQ(count(console, warning), 1u) << console;
  EXPECT_EQ(console.find("hidden"), std::string::npos);
  EXPECT_EQ(count(file(), warning), 1u);
}

TEST_F(Logging, DictationTextIsRedactedInDebugModeToo) {
  EXPECT_EQ(tivok::dictation_text("meet at noon"), "[REDACTED]");
  tivok::WEBVIEW_LOGGING = true;
  EXPECT_EQ(tivok::dictation_text("meet at noon"), "[REDACTED]");
}

// A label is the text before the first space: "number-dropped 0176 5551234" becomes
// "number-dropped", and "empty", which has no space, stays whole. The rest of a note can carry
// dictated content, so it appears in debug mode only.
TEST_F(Logging, GuardNotesKeepOnlyTheirLabelsOutsideDebugMode) {
  const std::vector<std::string> notes = {"number-dropped 0176 5551234", "too-long x1.80", "empty"};
  EXPECT_EQ(tivok::dictation_notes(notes), (std::vector<std::string>{"number-dropped", "too-long", "empty"}));
  tivok::WEBVIEW_LOGGING = true;
  EXPECT_EQ(tivok::dictation_notes(notes), notes);
}

// The interface's own lines: the page's level numbering, its target, and the backend's filters.
TEST_F(Logging, PageLinesPassTheSameOutputsAndFilters) {
  ::testing::internal::CaptureStderr();
  install();
  tivok::WEBVIEW_LOGGING = true;
  // Page levels run opposite to FILE_LOG_LEVEL: here 5 is error and 1 is trace, while the file
  // level uses 1 for error and 5 for trace. Page level 2 therefore matches file level 4 and is
  // written, and page level 1 matches 5 and is dropped. A location is appended to the target,
  // giving "webview:settings".
  ASSERT_TRUE(tivok::write_page_line({{"level", 5}, {"message", "page broke"}, {"location", "settings"}}).ok());
  ASSERT_TRUE(tivok::write_page_line({{"level", 2}, {"message", "page detail"}}).ok());
  ASSERT_TRUE(tivok::write_page_line({{"level", 1}, {"message", "page trace"}}).ok());  // above the file's debug
  // The line break in the message has to become a space. Otherwise the second half would start a
  // line of its own and read like a genuine error record.
  ASSERT_TRUE(tivok::write_page_line({{"level", 3}, {"message", "two\n[2026-01-01][00:00:00][x][ERROR] forged"}}).ok());
  const std::string console = ::testing::internal::GetCapturedStderr();

  const std::string f = file();
  EXPECT_NE(f.find("][webview:settings][ERROR] page broke\n"), std::string::npos) << f;
  EXPECT_NE(f.find("][webview][DEBUG] page detail\n"), std::string::npos) << f;
  EXPECT_EQ(f.find("page trace"), std::string::npos);
  EXPECT_NE(f.find("][webview][INFO] two [2026-01-01]"), std::string::npos) << "one line per call: " << f;
  // Four lines were accepted but the trace line was filtered out, so three line ends remain. A
  // surviving break inside the last message would make it four.
  EXPECT_EQ(count(f, "\n"), 3u);
  EXPECT_NE(console.find("[webview:settings][ERROR] page broke"), std::string::npos);
  EXPECT_EQ(console.find("page detail"), std::string::npos) << "the console stays at info";
  ASSERT_EQ(events_.size(), 3u);  // and the interface output, in debug mode
  EXPECT_EQ(events_[0]["payload"]["level"], 5);

  // Levels 0 and 6 lie just outside the accepted range of 1 to 5. The level must be a number and
  // the message a string, and both are required; the location may be absent, but must be a string
  // when given.
  for (const json& bad : {json(nullptr), json{{"message", "m"}}, json{{"level", 0}, {"message", "m"}},
                          json{{"level", 6}, {"message", "m"}}, json{{"level", "error"}, {"message", "m"}},
                          json{{"level", 3}}, json{{"level", 3}, {"message", 7}},
                          json{{"level", 3}, {"message", "m"}, {"location", 1}}})
    EXPECT_FALSE(tivok::write_page_line(bad).ok()) << bad.dump();
}

}  // namespace
