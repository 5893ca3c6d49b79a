// The keyboard diagnostic on the fake key-event source: the period, the counts by kind, and secure
// input read again at the end.
#include "shortcut/keyboard_diagnostic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "secure_input.h"
#include "shortcut_fixture.h"

namespace tivok::test {
namespace {

using nlohmann::json;

TEST(KeyboardDiagnosticPeriod, DefaultsToTenAndStaysWithinThreeAndThirty) {
  const std::pair<std::optional<uint32_t>, uint32_t> cases[] = {
      {std::nullopt, 10}, {0, 3}, {1, 3}, {3, 3}, {12, 12}, {30, 30}, {60, 30}, {UINT32_MAX, 30}};
  for (const auto& [requested, secs] : cases) EXPECT_EQ(diagnostic_period_secs(requested), secs);
}

// Off at the first reading, on at every later one, held by this process.
struct TurnsOnLater : SecureInputProbe {
  std::atomic<int> reads{0};
  bool enabled() override { return reads++ > 0; }
  std::optional<int32_t> holder_pid() override { return static_cast<int32_t>(getpid()); }
};

struct KeyboardDiagnostic : ShortcutFixture {};

TEST_F(KeyboardDiagnostic, CountsEachKindAndNoticesSecureInputThatCameOnMeanwhile) {
  auto secure = std::make_shared<SecureInputState>();
  secure->probe = std::make_shared<TurnsOnLater>();
  app.manage(secure);
  auto report = run_keyboard_diagnostic(app, 1, [&] {
    kb.script({"+a", "-a", "+Shift_L", "-Shift_L"});
    kb.button(2, true);
    kb.button(2, false);
  });
  ASSERT_TRUE(report.ok()) << report.error();
  std::string own;
  std::getline(std::ifstream("/proc/self/comm") >> std::ws, own);
  const json j = json::parse(report->write_json());
  EXPECT_EQ(j["secure_input_enabled"], true);
  EXPECT_EQ(j["culprit_pid"], getpid());
  EXPECT_EQ(j["culprit_name"], own);
  EXPECT_EQ(j["key_down"], 1);
  EXPECT_EQ(j["key_up"], 1);
  EXPECT_EQ(j["flags_changed"], 2);
  EXPECT_EQ(j["mouse"], 2);
  EXPECT_GE(report->duration_ms, 3000u) << "1 s is raised to 3 s";
  EXPECT_TRUE(logged("keyboard diagnostic: secure_input=true key_down=1 key_up=1 flags_changed=2 mouse=2"));
  EXPECT_EQ(src->open_taps(), 0u) << "the listener is gone";
  const std::string prefix = fmt::format(
      R"({{"secure_input_enabled":true,"culprit_pid":{},"culprit_name":"{}","key_down":1,"key_up":1,)"
      R"("flags_changed":2,"mouse":2,"duration_ms":)",
      getpid(), own);
  EXPECT_EQ(report->write_json().substr(0, prefix.size()), prefix) << "the keys in their order";
}

TEST_F(KeyboardDiagnostic, AListenerThatCannotStartIsTheAnswer) {
  src->fail_open("cannot open the X display ''");
  auto report = run_keyboard_diagnostic(app, std::nullopt);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error(), "Failed to create keyboard listener: Failed to create event tap: cannot open the X display ''");
}

}  // namespace
}  // namespace tivok::test
