/*
 * Covers three decisions made while the application starts: whether Metal residency sets are kept,
 * whether it starts as an accessory, and how its context is built on a thread with a large stack.
 * The first works through environment variables, which belong to the whole process, so its test
 * sets or clears both for every row and clears them at the end.
 */
#include "run_steps.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>

namespace {

using namespace tivok;

TEST(MetalResidency, OnlyExactlyOneKeepsTheResidencySets) {
  struct Case {
    const char* residency;  // null: unset
    const char* before;     // GGML_METAL_NO_RESIDENCY before, null: unset
    const char* after;      // null: absent
  };
  // The value is compared as it stands, without trimming or number parsing, so " 1", "1 " and "01"
  // all count as not set to one. When the sets are kept, the second variable is removed even if it
  // already held "1", as the second row shows.
  const Case cases[] = {
      {nullptr, "0", "1"}, {"1", "1", nullptr}, {"1", nullptr, nullptr}, {" 1", nullptr, "1"},
      {"1 ", "0", "1"},    {"01", nullptr, "1"}, {"", nullptr, "1"},     {"true", nullptr, "1"},
      {"\xff", nullptr, "1"},
  };
  for (const auto& c : cases) {
    c.residency ? setenv(kMetalResidencyVariable, c.residency, 1) : unsetenv(kMetalResidencyVariable);
    c.before ? setenv(kNoResidencyVariable, c.before, 1) : unsetenv(kNoResidencyVariable);
    ASSERT_TRUE(apply_metal_residency().ok());
    const char* now = std::getenv(kNoResidencyVariable);
    if (c.after) {
      ASSERT_NE(now, nullptr) << (c.residency ? c.residency : "(unset)");
      EXPECT_STREQ(now, c.after);
    } else {
      EXPECT_EQ(now, nullptr) << c.residency;
    }
  }
  unsetenv(kMetalResidencyVariable);
  unsetenv(kNoResidencyVariable);
}

TEST(ActivationPolicy, AccessoryOnlyForAHiddenStartWithATray) {
  struct Case {
    bool settings_hidden, cli_hidden, tray, no_tray, accessory;
  };
  // A hidden start may come from the settings or the command line, but a tray must be there to
  // reach the application. The fourth row is hidden both ways with the tray enabled, yet no_tray
  // overrides the setting.
  const Case cases[] = {
      {true, false, true, false, true},   {false, true, true, false, true}, {false, true, false, false, false},
      {true, true, true, true, false},    {false, false, true, false, false},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.start_hidden = c.settings_hidden;
    s.show_tray_icon = c.tray;
    CliArgs a;
    a.start_hidden = c.cli_hidden;
    a.no_tray = c.no_tray;
    EXPECT_EQ(starts_as_accessory(s, a), c.accessory)
        << c.settings_hidden << c.cli_hidden << c.tray << c.no_tray;
  }
}

TEST(ContextThread, BuildsOnAnEightMebibyteStackAndDiesWith101WhenTheBuilderFails) {
  size_t stack = 0;
  // The size is read inside the builder because only there is the current thread the one under
  // test.
  AppContext c = build_context_on_big_stack([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_app_context({});
  });
  EXPECT_GE(stack, kContextStackBytes);
  ASSERT_NE(c.window("main"), nullptr);
  EXPECT_EQ(c.window("main")->width, 680);
  EXPECT_NE(c.window("recording_overlay"), nullptr);

  // The exit happens in a child process of the death test, so code 101 does not end the test run
  // itself.
  EXPECT_EXIT(build_context_on_big_stack([]() -> AppContext { throw std::runtime_error("boom"); }),
              ::testing::ExitedWithCode(101), "generated application context failed during its creation: boom");
}

}  // namespace
