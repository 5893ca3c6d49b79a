#include "tivok/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "tivok/line_table.h"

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

// Set once a panic has written its record: the abort that follows keeps it.
std::atomic<bool> g_panic_recorded{false};

void write_record(const char* record, size_t size) {
  const int fd = ::open(g_crash_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, record, size);
  ::close(fd);
}

void write_crash_file(const PanicInfo& info) {
  if (g_crash_file.empty()) return;
  const std::string record = crash_record(info.file, info.line);
  write_record(record.data(), record.size());
  g_panic_recorded.store(true);
}

// Fatal signals: the handler runs on whatever thread faulted, so everything it needs is ready
// before it is installed and it only reads it.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[std::size(kFatalSignals)];
LineTable g_lines;
std::atomic<bool> g_signal_recorded{false};
constexpr size_t kAltStackSize = 64 * 1024;
alignas(16) char g_alt_stack[kAltStackSize];

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

// This file's record without its line: the handler's own frames are not where the fault is.
char g_self_record[256];
size_t g_self_length = 0;

bool is_crash_handling(const char* record) {
  return std::strncmp(record, g_self_record, g_self_length) == 0 && record[g_self_length] == ':';
}

// The first code address with a source line that is not the handler's: the faulting instruction,
// then the return addresses of its callers (an abort's site lies in the caller of the C library).
bool locate(uintptr_t pc, char* record, size_t cap) {
  auto try_address = [&](uintptr_t address) {
    uint64_t vaddr = 0;
    SourceLine where;
    if (!g_lines.to_link_address(address, vaddr) || !g_lines.lookup(vaddr, where)) return false;
    format_crash_record(where.dir, where.file, where.line, record, cap);
    return !is_crash_handling(record);
  };
  if (pc != 0 && try_address(pc)) return true;
  void* frames[64];
  const int n = backtrace(frames, 64);
  int first = 0;
  for (int i = 0; i < n; ++i)
    if (reinterpret_cast<uintptr_t>(frames[i]) == pc) first = i + 1;
  for (int i = first; i < n; ++i)
    if (try_address(reinterpret_cast<uintptr_t>(frames[i]) - 1)) return true;
  return false;
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  if (!g_panic_recorded.load() && !g_signal_recorded.exchange(true) && !g_crash_file.empty()) {
    uintptr_t pc = 0;
#if defined(__x86_64__)
    if (context) pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (context) pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
    char record[512];
    // A signal another process sent has no site here; an abort's is sent by this process itself.
    const bool sent_from_outside = info != nullptr && info->si_code <= 0 && info->si_pid != ::getpid();
    if (sent_from_outside || !locate(pc, record, sizeof record)) {
      // No line known: the signal, so that the next start still reports a crash.
      format_crash_record("", signal_name(sig), 0, record, sizeof record);
    }
    write_record(record, std::strlen(record));
  }
  // Then whatever was installed before.
  size_t slot = 0;
  while (slot < std::size(kFatalSignals) && kFatalSignals[slot] != sig) ++slot;
  if (slot == std::size(kFatalSignals)) return;
  const struct sigaction& previous = g_previous[slot];
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  ::sigaction(sig, &previous, nullptr);
  // A fault comes back when the instruction runs again; a sent signal is sent again. Either way it
  // is delivered once this handler returns.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

void install_signal_handlers() {
  g_self_length = format_crash_record("", __FILE__, 0, g_self_record, sizeof g_self_record) - 2;
  g_self_record[g_self_length] = '\0';
  if (!g_lines.open_self()) std::fprintf(stderr, "crash records: this executable has no line table\n");
  // Loads the unwinder now: the first backtrace may allocate.
  void* warm[2];
  backtrace(warm, 2);
  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = kAltStackSize;
  ::sigaltstack(&stack, nullptr);  // the starting thread's stack may be the one that overflowed
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &sa, &g_previous[i]);
}

}  // namespace

std::string crash_record(std::string_view file, unsigned line) {
  std::vector<char> out(file.size() + 16);
  const size_t n = format_crash_record("", file, line, out.data(), out.size());
  return std::string(out.data(), n);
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
  install_signal_handlers();
  // An exception that leaves a thread is a crash too. Its stack is not unwound, so the abort's
  // handler finds the site of the throw.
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
    std::fprintf(stderr, "terminate called: %s\n", what.c_str());
    std::abort();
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
