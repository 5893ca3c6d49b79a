// A dictation pasted through the user's external script: the script's outcome arrives after it
// ended, and a failing script (its exit code, a start error, the time limit) reaches the user as
// any failed paste does, with one "paste-error".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/dictation_fixture.h"
#include "clipboard.h"
#include "clipboard_script.h"

namespace tivok {
namespace {

using namespace std::chrono_literals;

class ScriptDictation : public testing::DictationFixture {
 protected:
  void SetUp() override { AudioFixture::SetUp(); }
  void TearDown() override {
    set_external_script_time_limit(kExternalScriptTimeLimit);
    DictationFixture::TearDown();
  }
  std::string script(const std::string& name, const std::string& body) {
    const auto path = pipeline->dir.path / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  bool logged(const std::string& part) {
    std::lock_guard lock(log_mu);
    for (const auto& l : log_lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(ScriptDictation, AFailingScriptIsReportedLikeAnyFailedPaste) {
  start_with_tiny_model([](AppSettings& s) { s.paste_method = PasteMethod::ExternalScript; });
  set_external_script_time_limit(1500ms);
  const std::string got = (pipeline->dir.path / "got").string();
  const std::string works = script("works.sh", "printf '%s' \"$1\" > '" + got + "'");
  const std::string exit3 = script("exit3.sh", "exit 3");
  const std::string hangs = script("hangs.sh", "exec sleep 600");
  const std::string missing = (pipeline->dir.path / "missing.sh").string();
  struct Case {
    std::string path;
    std::string error;  // empty: pasted
  };
  const Case cases[] = {
      {works, ""},
      {exit3, "External script '" + exit3 + "' failed with exit code Some(3)"},
      {missing, "Failed to execute external script '" + missing + "': No such file or directory"},
      {hangs, "External script '" + hangs + "' did not finish within 1500 ms and was stopped"},
  };
  size_t round = 0, failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ++round;
    set_settings([&](AppSettings& s) { s.external_script_path = c.path; });
    dictate("transcribe", 300ms);
    ASSERT_TRUE(wait_event("history-update-payload", round));
    ASSERT_TRUE(wait_event("hide-overlay", round));
    if (c.error.empty()) {
      // The overlay goes to rest once the script has ended, so its text is there by then.
      std::ifstream in(got);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Hello world.");
    } else {
      ++failures;
      ASSERT_TRUE(wait_event("paste-error", failures));
      EXPECT_TRUE(logged("Failed to paste transcription: " + c.error));
    }
    drain_main();
    EXPECT_EQ(count("paste-error"), failures);
    EXPECT_EQ(tray_icon_state(app), TrayIconState::Idle);
  }
  EXPECT_EQ(count("history-update-payload"), round) << "every entry stays";
}

}  // namespace
}  // namespace tivok
