// The panic hook in a process of its own: the crash folder can be fixed only once per process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "temp_dir.h"
#include "tivok/crash.h"
#include "tivok/manager.h"
#include "tivok/startup_records.h"

namespace tivok {
namespace {

using startup_test::TempDir;

std::string read_record(const std::filesystem::path& dir) {
  std::ifstream in(dir / "crash.txt");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sites of real faults, each on a line of its own so that the record can be checked exactly.
volatile int* volatile g_nowhere = nullptr;
volatile int g_zero = 0;
volatile int g_sink = 0;
[[gnu::noinline]] void write_through_null() {
  *g_nowhere = 1;  // the SIGSEGV line
}
constexpr unsigned kSegvLine = __LINE__ - 2;
[[gnu::noinline]] void abort_here() {
  std::abort();  // the SIGABRT line
}
constexpr unsigned kAbortLine = __LINE__ - 2;
[[gnu::noinline]] int divide_by_zero() {
  return 7 / g_zero;  // the SIGFPE line
}
constexpr unsigned kFpeLine = __LINE__ - 2;
[[gnu::noinline]] void throw_past_noexcept() noexcept {
  throw std::runtime_error("escaped");  // the terminate line
}
constexpr unsigned kThrowLine = __LINE__ - 2;

const std::string kThisFile = "tests/startup/panic_hook_test.cpp:";

// The next start reports the record as a panic and consumes the file. It runs in a process of its
// own: the start fixes the crash folder of its process, and the later tests need theirs unset.
void expect_next_start_reports(const std::filesystem::path& dir, const std::string& record) {
  EXPECT_EXIT(
      {
        auto m = TivokManager::open(dir);
        write_startup_records(*m, dir, "1.0.30", "2026-03-05");
        const bool reported = m->sent().size() == 1 && m->sent()[0].key == "panic:2026-03-05:" + record &&
                              m->state().analytics.last_crash == record && !std::filesystem::exists(dir / "crash.txt");
        std::fprintf(stderr, "%s\n", reported ? "reported" : "not reported");
        std::_Exit(reported ? 0 : 1);
      },
      testing::ExitedWithCode(0), "reported");
}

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

  expect_next_start_reports(dir.path, record);
}

// A fatal signal writes the real site of the fault, the process still dies by that signal, and
// the next start reports the record as a panic.
TEST(FatalSignal, WritesTheSiteOfTheFault) {
  const struct {
    const char* name;
    void (*crash)();
    int signal;
    unsigned line;
  } cases[] = {
      {"SIGSEGV", write_through_null, SIGSEGV, kSegvLine},
      {"SIGABRT", abort_here, SIGABRT, kAbortLine},
      {"SIGFPE", [] { g_sink = divide_by_zero(); }, SIGFPE, kFpeLine},
      {"uncaught exception", throw_past_noexcept, SIGABRT, kThrowLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_EXIT(
        {
          install_crash_hook(dir.path);
          c.crash();
        },
        testing::KilledBySignal(c.signal), "");
    const std::string record = read_record(dir.path);
    EXPECT_EQ(record, kThisFile + std::to_string(c.line));
    expect_next_start_reports(dir.path, record);
  }
}

// A signal another process sends has no site in this program's code: the record names the signal.
TEST(FatalSignal, ASignalFromOutsideIsRecordedByName) {
  TempDir dir;
  EXPECT_EXIT(
      {
        install_crash_hook(dir.path);
        const int rc = std::system(("kill -BUS " + std::to_string(::getpid())).c_str());
        (void)rc;
        for (;;) ::pause();
      },
      testing::KilledBySignal(SIGBUS), "");
  EXPECT_EQ(read_record(dir.path), "SIGBUS:0");
}

// The handler installed before the crash hook still runs after the record is written.
TEST(FatalSignal, ThePreviousHandlerRunsAfterTheRecord) {
  TempDir dir;
  EXPECT_EXIT(
      {
        std::signal(SIGSEGV, [](int) {
          std::fputs("previous handler ran\n", stderr);
          std::_Exit(42);
        });
        install_crash_hook(dir.path);
        write_through_null();
      },
      testing::ExitedWithCode(42), "previous handler ran");
  EXPECT_EQ(read_record(dir.path), kThisFile + std::to_string(kSegvLine));
}

}  // namespace
}  // namespace tivok
