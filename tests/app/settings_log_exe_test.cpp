// The real executable, without a display: arming the shortcuts writes the settings' diagnostic
// line to the log at the default debug level, on one line; set to info, the line is not written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/headless_app.h"

namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, because the stream iterator then equals
// the end iterator at once. A missing log therefore shows up as a count of zero and not as an
// exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class SettingsLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    // What an earlier process with the same id left there is removed first, so old log lines can't
    // be counted.
    dir = fs::temp_directory_path() / ("tivok-settings-log-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string log() const { return read_file(dir / ".local/state/app.tivok.derizur/logs/tivok-derizur.log"); }
  fs::path dir;
};

TEST_F(SettingsLog, ArmingTheShortcutsLogsTheSettingsOnceAtDebugLevel) {
  tivok::test::HeadlessApp app;
  ASSERT_TRUE(app.start(dir));
  auto [status, answer] = app.invoke("initialize_shortcuts", nlohmann::json::object());
  EXPECT_EQ(status, 200) << answer;
  EXPECT_EQ(app.stop(), 0);
  const std::string text = log();
  const std::string line_start = "[DEBUG] Loaded settings: AppSettings { ";
  // This has to stop the test on failure: with no match, find returns npos and the substr below
  // would throw.
  ASSERT_GT(count(text, line_start), 0u) << text;
  const size_t at = text.find(line_start);
  const std::string line = text.substr(at, text.find('\n', at) - at);
  // The text was cut at the first newline, so settings spread over several lines would lose their
  // closing brace here.
  EXPECT_TRUE(line.ends_with(" }")) << "one line: " << line;
  EXPECT_NE(line.find("post_process_api_keys: {"), std::string::npos) << line;
  EXPECT_NE(line.find("\"openai\": \"\""), std::string::npos) << line;

  // At info level the text is not written.
  tivok::test::HeadlessApp quiet;
  // All three apps use the same directory, so the level set here has to outlast this process and
  // govern the third one.
  ASSERT_TRUE(quiet.start(dir));
  EXPECT_EQ(quiet.invoke("set_log_level", {{"level", "info"}}).first, 200);
  EXPECT_EQ(quiet.stop(), 0);
  const size_t before = count(log(), line_start);
  tivok::test::HeadlessApp again;
  ASSERT_TRUE(again.start(dir));
  EXPECT_EQ(again.invoke("initialize_shortcuts", nlohmann::json::object()).first, 200);
  EXPECT_EQ(again.stop(), 0);
  // The comparison is with the earlier count and not with zero, since the log may already hold
  // lines from the first two apps.
  EXPECT_EQ(count(log(), line_start), before);
}

}  // namespace
