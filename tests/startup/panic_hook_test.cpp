// The panic hook in a process of its own: the crash folder can be fixed only once per process.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "temp_dir.h"
#include "tivok/crash.h"
#include "tivok/manager.h"
#include "tivok/startup_records.h"

namespace tivok {
namespace {

using startup_test::TempDir;

TEST(PanicHook, WritesTheCrashRecordAndRunsThePreviousHook) {
  TempDir dir;
  EXPECT_EXIT(
      {
        take_panic_hook([](const PanicInfo&) { std::fputs("previous hook ran\n", stderr); });
        install_crash_hook(dir.path);
        EXPECT_FALSE(install_crash_hook(dir.path / "elsewhere"));
        panic("forced");
      },
      testing::KilledBySignal(SIGABRT), "previous hook ran");
  std::ifstream in(dir.path / "crash.txt");
  std::ostringstream text;
  text << in.rdbuf();
  const std::string record = text.str();
  EXPECT_EQ(record.rfind("tests/startup/panic_hook_test.cpp:", 0), 0u) << record;

  // The next start reports it as a panic.
  auto m = TivokManager::open(dir.path);
  write_startup_records(*m, dir.path, "1.0.30", "2026-03-05");
  ASSERT_EQ(m->sent().size(), 1u);
  EXPECT_EQ(m->sent()[0].key, "panic:2026-03-05:" + record);
}

}  // namespace
}  // namespace tivok
