/*
 * Turns two user signals into dictation toggles by way of a self-pipe. The pending mask, the
 * closed flag and the pipe are process-wide because a signal handler receives no pointer to an
 * object. The handler sets a bit and writes a byte; the listener thread sleeps in poll, swaps the
 * mask for zero and sends the coordinator a press for each bit it took.
 */
#include "signal_handle.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "fw/app.h"
#include "fw/app_threads.h"
#include "base/log.h"
#include "transcription_coordinator.h"
#include "log_target.h"

namespace tivok {
namespace {

constexpr const char* kLog = TIVOK_LOG_TARGET("signal_handle");

std::atomic<unsigned> g_pending{0};
std::atomic<bool> g_closed{false};
int g_wake[2] = {-1, -1};

// Runs in signal context, so it keeps to an atomic and write. The bit is set before the byte goes
// out, so the woken listener finds it; errno is restored for the code that was interrupted.
void on_signal(int sig) {
  const int saved = errno;
  g_pending.fetch_or(sig == SIGUSR1 ? 1u : 2u);
  const char b = 1;
  [[maybe_unused]] ssize_t n = write(g_wake[1], &b, 1);
  errno = saved;
}

}  // namespace

fw::Result<std::shared_ptr<SignalSet>> SignalSet::register_transcription_signals() {
  // The pipe must exist before sigaction, as a signal may come at once. Non-blocking ends keep a
  // full pipe from stalling the handler and let the drain loop in wait end.
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return fw::err("{}", std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGUSR1, &sa, nullptr) != 0 || sigaction(SIGUSR2, &sa, nullptr) != 0)
    return fw::err("{}", std::strerror(errno));
  g_closed.store(false);
  std::shared_ptr<SignalSet> set(new SignalSet());
  set->read_fd_ = g_wake[0];
  return set;
}

SignalSet::~SignalSet() { close(); }

void SignalSet::close() {
  g_closed.store(true);
  const char b = 0;
  [[maybe_unused]] ssize_t n = write(g_wake[1], &b, 1);
}

fw::Result<unsigned> SignalSet::wait() {
  for (;;) {
    if (g_closed.load()) return 0u;
    if (unsigned got = g_pending.exchange(0)) return got;
    // A signal that comes between the exchange above and poll has left its byte, so poll returns
    // at once and the next pass takes the bit.
    pollfd p{read_fd_, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) {
      // SA_RESTART does not restart poll, so a signal handled on this thread ends up here.
      if (errno == EINTR) continue;
      return fw::err("{}", std::strerror(errno));
    }
    char drain[64];
    while (read(read_fd_, drain, sizeof drain) > 0) {
    }
  }
}

void run_signal_listener(fw::App& app, std::shared_ptr<SignalSet> signals) {
  for (;;) {
    auto got = signals->wait();
    if (!got.ok()) {
      fw::log::error(kLog, "Unexpected error: {}", got.error());
      return;
    }
    if (got.value() == 0) return;
    for (const auto& [bit, name, binding] : {std::tuple{1u, "SIGUSR1", "transcribe_with_post_process"},
                                            std::tuple{2u, "SIGUSR2", "transcribe"}}) {
      if (!(got.value() & bit)) continue;
      fw::log::debug(kLog, "Received {}", name);
      auto coordinator = app.try_state<TranscriptionCoordinator>();
      if (!coordinator) {
        fw::log::warn(kLog, "TranscriptionCoordinator not initialized");
        continue;
      }
      coordinator->send_input(binding, name, true, ShortcutActivation::Toggle, std::chrono::nanoseconds(0), true);
    }
  }
}

fw::Result<void> start_signal_listener(fw::App& app) {
  auto set = SignalSet::register_transcription_signals();
  if (!set.ok()) return fw::err("failed to register transcription signal handlers");
  fw::log::debug(kLog, "Signal handlers registered (SIGUSR1, SIGUSR2)");
  auto signals = set.value();
  fw::app_threads(app).spawn([&app, signals] { run_signal_listener(app, signals); }, [signals] { signals->close(); });
  return fw::ok();
}

}  // namespace tivok
