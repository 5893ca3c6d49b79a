#include "tivok/crash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

namespace tivok {
namespace {

std::mutex g_hook_mu;
PanicHook& current_hook() {
  static PanicHook hook = [](const PanicInfo& info) {
    std::fprintf(stderr, "panicked at %.*s:%u: %.*s\n", static_cast<int>(info.file.size()), info.file.data(), info.line,
                 static_cast<int>(info.message.size()), info.message.data());
  };
  return hook;
}

std::once_flag g_dir_once;
std::string g_crash_file;  // set once, then only read

void write_crash_file(const PanicInfo& info) {
  if (g_crash_file.empty()) return;
  const std::string record = crash_record(info.file, info.line);
  const int fd = ::open(g_crash_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, record.data(), record.size());
  ::close(fd);
}

}  // namespace

std::string crash_record(std::string_view file, unsigned line) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= file.size(); ++i) {
    if (i == file.size() || file[i] == '/' || file[i] == '\\') {
      if (i > start) pieces.push_back(file.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string out;
  for (size_t i = pieces.size() > 3 ? pieces.size() - 3 : 0; i < pieces.size(); ++i) {
    if (!out.empty()) out += '/';
    out += pieces[i];
  }
  return out + ":" + std::to_string(line);
}

PanicHook take_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_hook_mu);
  PanicHook old = std::move(current_hook());
  current_hook() = std::move(hook);
  return old;
}

bool install_crash_hook(const std::filesystem::path& data_dir) {
  bool installed = false;
  std::call_once(g_dir_once, [&] {
    g_crash_file = (data_dir / "crash.txt").string();
    installed = true;
  });
  if (!installed) return false;
  auto previous = std::make_shared<PanicHook>();
  *previous = take_panic_hook([previous](const PanicInfo& info) {
    write_crash_file(info);
    if (*previous) (*previous)(info);
  });
  // An exception that leaves a thread is a panic too.
  std::set_terminate([] {
    std::string what = "terminate called";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
        what = "unknown exception";
      }
    }
    panic(what);
  });
  return true;
}

void panic(std::string_view message, std::source_location where) {
  PanicHook hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = current_hook();
  }
  if (hook) hook(PanicInfo{where.file_name(), static_cast<unsigned>(where.line()), message});
  std::abort();
}

}  // namespace tivok
