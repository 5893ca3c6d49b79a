#pragma once
// The crash record: a panic, an exception that ends the process or a fatal signal (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT, so an abort too) writes "<last three path pieces>:<line>" of
// where it happened to `crash.txt` in the data folder fixed at start-up; then what was installed
// before runs and the process ends. A signal with no known source line (one another process sent)
// is recorded by its name, "SIGBUS:0".
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace tivok {

struct PanicInfo {
  std::string_view file;
  unsigned line = 0;
  std::string_view message;
};
using PanicHook = std::function<void(const PanicInfo&)>;

// "src/audio/recorder:88" from "/build/app/src/audio/recorder" and 88; '/' and '\' both split.
std::string crash_record(std::string_view file, unsigned line);

// Fixes the folder of `crash.txt` once per process, chains the crash hook in front of the current
// one and the fatal-signal handler in front of the current handlers (the source lines come from
// this executable's line table, mapped now). False (and nothing changed) when the folder was
// already set.
bool install_crash_hook(const std::filesystem::path& data_dir);

// Replaces the process's panic hook and returns the previous one.
PanicHook take_panic_hook(PanicHook hook);

// An internal fatal error: runs the panic hook, then aborts.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace tivok
