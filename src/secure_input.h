#pragma once
// Secure event input as the start-up reaches it. X11 has no system-wide secure input mode, so the
// monitor is a stand-in that parks its thread for the life of the process.
#include <atomic>

namespace fw {
class App;
}

namespace tivok {

// Managed state; carries the once-only "monitor started" flag.
struct SecureInputState {
  std::atomic<bool> monitor_started{false};
};

// The monitor thread's body; never returns.
[[noreturn]] void secure_input_monitor_thread(fw::App& app);

}  // namespace tivok
