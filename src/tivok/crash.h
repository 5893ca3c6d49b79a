#pragma once
// The crash record: a panic writes "<last three path pieces>:<line>" to `crash.txt` in the data
// folder fixed at start-up, then the hook it replaced runs and the process aborts.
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

// Fixes the folder of `crash.txt` once per process and chains the crash hook in front of the
// current one. False (and nothing changed) when the folder was already set.
bool install_crash_hook(const std::filesystem::path& data_dir);

// Replaces the process's panic hook and returns the previous one.
PanicHook take_panic_hook(PanicHook hook);

// An internal fatal error: runs the panic hook, then aborts.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace tivok
