#pragma once
// Secure keyboard input: the state in which no key tap sees keys. On X11 that is another client
// holding an active keyboard grab (a screen locker, a password prompt).
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"

namespace fw {
class App;
}

namespace tivok {

struct SecureInputHolder {
  int32_t pid = 0;
  std::string name;
};

class SecureInputState {
 public:
  std::atomic<bool> enabled{false};
  std::atomic<bool> sustained{false};
  std::atomic<bool> recorder_blocked{false};
  std::atomic<bool> recording_active{false};
  std::atomic<bool> monitor_started{false};

  std::mutex holder_mu;
  std::optional<SecureInputHolder> holder;

  std::mutex fallback_mu;
  std::vector<std::string> shadows, covered, degraded, uncovered;
};

// Whether secure input is on now, read from the key-event source.
bool secure_input_enabled();

// The "SecureInputStatus" object, members in their fixed order.
std::string secure_input_status_json(fw::App& app);
// Emits "secure-input-changed" with the status.
void emit_secure_input_changed(fw::App& app);

// The monitor thread's body; never returns.
[[noreturn]] void secure_input_monitor_thread(fw::App& app);

}  // namespace tivok
