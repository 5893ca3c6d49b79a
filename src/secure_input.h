#pragma once
// Secure keyboard input: the state in which no key tap sees keys. On X11 that is another client
// holding an active keyboard grab (a screen locker, a password prompt). A monitor thread polls it
// once a second; held for 3 s, the episode is sustained and the fallback hotkeys take over.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "settings/records.h"

namespace fw {
class App;
}

namespace tivok {

// Where the monitor reads the system's state; tests put their own in.
class SecureInputProbe {
 public:
  virtual ~SecureInputProbe() = default;
  virtual bool enabled() = 0;
  // The pid of the process that holds secure input, when it can be found.
  virtual std::optional<int32_t> holder_pid() = 0;
};
// Reads the process's key-event source.
std::shared_ptr<SecureInputProbe> make_key_event_probe();

struct SecureInputHolder {
  int32_t pid = 0;
  std::string name;
  bool operator==(const SecureInputHolder&) const = default;
};

// The shadow hotkeys of the fallback and the outcome of its last reconciliation.
struct FallbackState {
  std::vector<ShortcutBinding> shadows;
  std::vector<std::string> covered, degraded, uncovered;
};

class SecureInputState {
 public:
  using Clock = std::chrono::steady_clock;

  std::mutex held_since_mu;
  std::optional<Clock::time_point> held_since;

  std::mutex holder_mu;
  std::optional<SecureInputHolder> holder;

  std::mutex fallback_mu;
  FallbackState fallback;

  std::mutex reconcile_lock;

  std::atomic<bool> enabled{false};
  std::atomic<bool> sustained{false};
  std::atomic<bool> recorder_blocked{false};
  std::atomic<bool> recording_active{false};
  // Set by the reconciliation while the fallback holds shadow registrations.
  std::atomic<bool> fallback_active{false};
  std::atomic<bool> monitor_started{false};

  // What the monitor reads: the system's state, the monotonic clock and the process table.
  std::shared_ptr<SecureInputProbe> probe = make_key_event_probe();
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::filesystem::path proc_root = "/proc";
};

// Whether secure input is on now (the managed state's probe, else the key-event source).
bool secure_input_enabled(fw::App& app);

// The holder's pid from the probe and its command name from the process table, or nothing.
// A pid whose process has ended keeps the name "(process no longer running)".
std::optional<SecureInputHolder> find_secure_input_holder(SecureInputProbe& probe,
                                                          const std::filesystem::path& proc_root = "/proc");

// The "SecureInputStatus" object, members in their fixed order.
std::string secure_input_status_json(fw::App& app);
// Emits "secure-input-changed" with the status.
void emit_secure_input_changed(fw::App& app);

// One poll of the monitor: notes the flag, finds the holder when an episode starts, makes it
// sustained after 3 s and hands over to the fallback on the way in and out.
void secure_input_poll(fw::App& app);

// The monitor: a poll every second on a thread of its own, from its start until it is stopped.
// It must be stopped before the application goes, which the polls use.
class SecureInputMonitor {
 public:
  void start(fw::App& app);
  // Ends the thread and waits for a poll under way.
  void stop();
  ~SecureInputMonitor() { stop(); }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Starts the managed monitor once; stopping it is the quit's.
void start_secure_input_monitor(fw::App& app);
void stop_secure_input_monitor(fw::App& app);

}  // namespace tivok
